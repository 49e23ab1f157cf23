/*
 * Runs a private containerd in a fresh temporary directory and gives tests ctr access to it, along
 * with mount cleanup. Start takes containerd's default configuration and rewrites single lines to
 * disable the CRI plugin, hold off garbage collection, and move root, state and socket under the
 * directory. It then forks containerd into its own process group, sends its output to
 * containerd.log and polls the socket. Ctr and CtrOk prefix each command with that socket and a
 * namespace, and TaskStatus and TaskPid parse `ctr task ls`. Stop, which the destructor also runs,
 * ends the process, unmounts everything below the directory, removes it and clears dir_, so a
 * second call does nothing.
 */
#include "tests/support/containerd_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tavik::testing {
namespace {

bool SocketAnswers(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path of its size or longer counts as not
  // answering rather than being truncated.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a successful connect shows containerd is listening; the socket file can exist before it
  // accepts.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Replaces the first line of `config` that starts with `line_prefix`.
std::string ReplaceLine(const std::string &config, const std::string &line_prefix, const std::string &line) {
  std::istringstream in(config);
  std::string out, l;
  bool done = false;
  while (std::getline(in, l)) {
    // rfind(prefix, 0) == 0 is a starts-with test, and indentation is part of the prefix. Only the
    // first match is replaced, and a missing key leaves the config unchanged.
    if (!done && l.rfind(line_prefix, 0) == 0) {
      out += line + "\n";
      done = true;
    } else {
      out += l + "\n";
    }
  }
  return out;
}

// waitpid with a time limit; true when the child was reaped.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, which also counts as gone.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // The deadline is checked after one waitpid, so a zero limit still polls once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string UniqueName(const std::string &prefix) {
  static std::atomic<unsigned> counter{0};
  // The random part is drawn once per process. The counter separates names within a process and
  // the pid separates processes; for example, the first UniqueName("ns") in pid 4242 is
  // "ns-4242-0-" followed by the random part.
  static const unsigned random = std::random_device{}();
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random % 100000);
}

Error UnmountBelow(const std::string &dir) {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    // The fifth mountinfo field is the mount point. Matching on dir + "/" keeps /tmp/ab out when
    // dir is /tmp/a.
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir || point.rfind(dir + "/", 0) == 0) points.push_back(point);
  }
  // Deepest first; mountinfo lists parents before children.
  std::reverse(points.begin(), points.end());
  Error result;
  for (const std::string &p : points) {
    // MNT_DETACH lets a busy mount go lazily. EINVAL and ENOENT, as for a point already gone with
    // its parent, are ignored. Only the first failure is kept, but every point is still tried.
    if (::umount2(p.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT && !result) {
      result = SysError("umount", p);
    }
  }
  return result;
}

Result<std::unique_ptr<ContainerdFixture>> ContainerdFixture::Start(const std::string &parent) {
  std::unique_ptr<ContainerdFixture> f(new ContainerdFixture());
  std::string templ = parent + "/containerd-XXXXXX";
  // mkdtemp fills in the XXXXXX inside templ's buffer. Once dir_ is set, any early return below
  // destroys f, and its destructor removes the directory again.
  if (::mkdtemp(templ.data()) == nullptr) return SysError("mkdtemp", templ);
  f->dir_ = templ;
  f->root_ = f->dir_ + "/root";
  f->state_ = f->dir_ + "/state";
  f->socket_ = f->dir_ + "/containerd.sock";
  f->config_ = f->dir_ + "/config.toml";

  CommandResult defaults = RunCommand({"containerd", "config", "default"}, WithTimeout(30));
  if (defaults.status != 0) return Errorf("containerd config default: %s", defaults.err);
  std::string config = defaults.out;
  config = ReplaceLine(config, "disabled_plugins =", "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]");
  // Snapshots that tests make with ctr belong to no lease, image or
  // container: the collector, run after every 100 changes and once shortly
  // after start-up by default, would take them away under the test.
  config = ReplaceLine(config, "    mutation_threshold =", "    mutation_threshold = 1000000000");
  config = ReplaceLine(config, "    startup_delay =", "    startup_delay = \"1000h\"");
  config = ReplaceLine(config, "root =", "root = \"" + f->root_ + "\"");
  config = ReplaceLine(config, "state =", "state = \"" + f->state_ + "\"");
  // Matching the full default line means only the address that holds the default socket path is
  // moved; other address lines stay as they are.
  config = ReplaceLine(config, "  address = \"/run/containerd/containerd.sock\"", "  address = \"" + f->socket_ + "\"");
  {
    std::ofstream out(f->config_);
    out << config;
    // The inner scope closes the file before containerd is started.
    if (!out) return Errorf("write %s failed", f->config_);
  }

  std::string log = f->dir_ + "/containerd.log";
  pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", "containerd");
  if (pid == 0) {
    ::setpgid(0, 0);
    // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0, 1 and 2 stay
    // open.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::execlp("containerd", "containerd", "--config", f->config_.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  f->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!SocketAnswers(f->socket_)) {
    // A zero limit makes this a single non-blocking waitpid. If containerd died, its log becomes
    // the error and pid_ is cleared so Stop won't signal a reaped pid.
    if (WaitFor(pid, std::chrono::milliseconds(0))) {
      f->pid_ = -1;
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return Errorf("containerd exited early: %s", text.str());
    }
    // On this path containerd is still running, and destroying f stops it.
    if (std::chrono::steady_clock::now() > deadline) return NewError("containerd not ready within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f;
}

ContainerdFixture::~ContainerdFixture() { (void)Stop(); }

CommandResult ContainerdFixture::Ctr(const std::vector<std::string> &args, const std::string &ns,
                                     double timeout_s) const {
  std::vector<std::string> argv = {"ctr", "--address", socket_, "--namespace", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, WithTimeout(timeout_s));
}

Result<std::string> ContainerdFixture::CtrOk(const std::vector<std::string> &args, const std::string &ns,
                                             double timeout_s) const {
  CommandResult r = Ctr(args, ns, timeout_s);
  // A timed-out run counts as failure even when its status is 0.
  if (r.status != 0 || r.timed_out) {
    std::string line = "ctr";
    for (const auto &a : args) line += " " + a;
    return Errorf("%s: status %d%s: %s", line, r.status, r.timed_out ? " (timed out)" : "", r.err);
  }
  return r.out;
}

namespace {

// The PID and STATUS columns of task `id` in `ctr task ls` output.
bool FindTask(const std::string &listing, const std::string &id, long *pid, std::string *status) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string task;
    // Each line overwrites *pid and *status, so they only mean something when true is returned.
    fields >> task >> *pid >> *status;
    if (task == id) return true;
  }
  return false;
}

}  // namespace

std::string ContainerdFixture::TaskStatus(const std::string &id, const std::string &ns) const {
  auto out = CtrOk({"task", "ls"}, ns, 30);
  // Returning ctr's message makes a comparison with, for example, "RUNNING" fail and show why.
  if (!out.ok()) return out.error().message();
  long pid = 0;
  std::string status;
  return FindTask(*out, id, &pid, &status) ? status : "";
}

pid_t ContainerdFixture::TaskPid(const std::string &id, const std::string &ns) const {
  auto out = CtrOk({"task", "ls"}, ns, 30);
  long pid = 0;
  std::string status;
  return out.ok() && FindTask(*out, id, &pid, &status) ? static_cast<pid_t>(pid) : 0;
}

Error ContainerdFixture::MountSnapshot(const std::string &key, const std::string &ns, const std::string &target) const {
  // `ctr snapshots mounts` prints a mount command for target, and running it through sh performs
  // the mount.
  auto command = CtrOk({"snapshots", "mounts", target, key}, ns);
  if (!command.ok()) return command.error();
  CommandResult r = RunCommand({"sh", "-c", *command}, WithTimeout(30));
  if (r.status != 0) return Errorf("%s: status %d: %s", *command, r.status, r.err);
  return {};
}

void ContainerdFixture::Kill() {
  // The group is signalled first, then the pid alone in case it is not in that group; the child is
  // then reaped within 10 s.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  WaitFor(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

Error ContainerdFixture::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 10 s for a clean shutdown before Kill.
    if (!WaitFor(pid_, std::chrono::seconds(10))) Kill();
    pid_ = -1;
  }
  if (dir_.empty()) return {};
  // Unmounting first keeps remove_all out of mounted snapshots.
  Error err = UnmountBelow(dir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // An unmount error takes precedence over a removal error.
  if (!err && ec) err = Errorf("remove %s: %s", dir_, ec.message());
  // A later Stop, for example from the destructor, then returns at once.
  dir_.clear();
  return err;
}

}  // namespace tavik::testing
