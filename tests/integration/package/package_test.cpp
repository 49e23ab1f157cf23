// The Debian package as a host gets it: cpack builds it once from this build
// directory, and its files are laid over /usr and /etc of a private mount
// namespace, as `apt install ./tavik_*.deb` would place them. The daemon is
// then started with exactly the command line and environment of the
// installed unit, containerd with the environment of the installed drop-in
// and the shipped agent configuration (its default containerd socket is the
// private containerd's, bound there), and a container is checkpointed
// through the daemon and restored by containerd into a second one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/logged_process.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"
#include "tests/support/temp_dir.h"

extern char **environ;

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandResult;

constexpr char kUnit[] = "/usr/lib/systemd/system/tavik.service";
constexpr char kContainerdDropIn[] = "/usr/lib/systemd/system/containerd.service.d/tavik-criu.conf";
constexpr char kSocket[] = "/var/run/tavik/tavik.sock";
constexpr char kNamespace[] = "default";

std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The values of every "key=" line of a unit file, in order.
std::vector<std::string> UnitValues(const std::string &unit, const std::string &key) {
  std::vector<std::string> values;
  std::istringstream lines(unit);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// The words of a unit setting: split at blanks, double quotes group.
std::vector<std::string> UnitWords(const std::string &value) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The environment a unit gives its command: every Environment= assignment.
std::vector<std::string> UnitEnvironment(const std::string &unit) {
  std::vector<std::string> env;
  for (const auto &value : UnitValues(unit, "Environment")) {
    for (const auto &word : UnitWords(value)) env.push_back(word);
  }
  return env;
}

std::string EnvValue(const std::vector<std::string> &env, const std::string &name) {
  std::string value;
  for (const auto &entry : env) {
    if (entry.rfind(name + "=", 0) == 0) value = entry.substr(name.size() + 1);
  }
  return value;
}

// The package's files, built once for every test of this program.
struct Package {
  testing::TempDir dir{"tavik-package"};
  std::string deb, dbgsym, root;
  std::string error;  // why there is no package
};

Package *BuildPackage() {
  auto *package = new Package;
  const std::string build = osutil::Getenv("TAVIK_BUILD_DIR");
  testing::CommandOptions options;
  options.cwd = build;
  options.timeout_s = 400;
  CommandResult r = testing::RunCommand(
      {"cpack", "-G", "DEB", "-B", package->dir.path(), "--config", build + "/CPackConfig.cmake"}, options);
  if (r.status != 0) {
    package->error = "cpack: " + r.out + r.err;
    return package;
  }
  for (const auto &entry : fs::directory_iterator(package->dir.path())) {
    const std::string name = entry.path().filename();
    if (name.rfind("tavik_", 0) == 0 && entry.path().extension() == ".deb") package->deb = entry.path();
    if (name.rfind("tavik-dbgsym_", 0) == 0) package->dbgsym = entry.path();
  }
  if (package->deb.empty()) {
    package->error = "cpack made no tavik_*.deb: " + r.out;
    return package;
  }
  package->root = package->dir.path() + "/root";
  r = testing::RunCommand({"dpkg-deb", "-x", package->deb, package->root});
  if (r.status != 0) package->error = "dpkg-deb -x: " + r.err;
  return package;
}

// Builds the package and lays it over /usr and /etc, once per process (the
// mount namespace, and with it the overlay, ends with the process).
Package *Installed() {
  static Package *package = [] {
    Package *p = BuildPackage();
    if (!p->error.empty()) return p;
    // The package's /usr over the host's, as an installation would leave it;
    // read-only, since the programs write nothing there.
    const std::string options = "lowerdir=" + p->root + "/usr:/usr";
    if (::mount("overlay", "/usr", "overlay", MS_RDONLY, options.c_str()) != 0) {
      p->error = SysError("mount overlay", "/usr").message();
      return p;
    }
    // /etc is the test's own overlay: the shipped configuration goes there.
    auto config = osutil::ReadFile(p->root + "/etc/tavik-agent.json");
    if (!config.ok()) {
      p->error = config.error().message();
    } else if (Error err = osutil::WriteFile("/etc/tavik-agent.json", *config, 0600)) {
      p->error = err.message();
    }
    return p;
  }();
  return package;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = Installed();
    ASSERT_EQ(package_->error, "");
  }

  Package *package_ = nullptr;
};

TEST_F(PackageTest, InstallsWhatAHostNeeds) {
  const std::string root = package_->root;
  const std::string unit = Slurp(kUnit);
  ASSERT_NE(unit, "") << "no unit at " << kUnit;

  // The unit starts the installed daemon, with the HTTP service on, and
  // systemd accepts it (its command and man page exist).
  const auto exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0], "/usr/bin/tavik -disable-checkpoint=false");
  CommandResult verify = testing::RunCommand({"systemd-analyze", "verify", kUnit});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // The sandboxing stays where it is (exposure 7.0 of 10; 9.6 unhardened).
  CommandResult security =
      testing::RunCommand({"systemd-analyze", "security", "--offline=true", "--threshold=70", kUnit});
  EXPECT_EQ(security.status, 0) << security.out << security.err;

  // Both PATHs find CRIU 4 first: the daemon's (for its agents' runc) and
  // containerd's (for its shims' runc).
  for (const std::string &file : {std::string(kUnit), std::string(kContainerdDropIn)}) {
    const std::string path = EnvValue(UnitEnvironment(Slurp(file)), "PATH");
    ASSERT_NE(path, "") << file << " sets no PATH";
    testing::CommandOptions options;
    options.env = {"PATH=" + path};
    CommandResult criu = testing::RunCommand({"sh", "-c", "criu --version"}, options);
    EXPECT_EQ(criu.status, 0) << file << ": " << criu.err;
    EXPECT_TRUE(Contains(criu.out, "Version: 4.")) << file << ": " << criu.out;
  }

  // The agent's configuration as the agent accepts it, kept on upgrades.
  struct stat st {};
  ASSERT_EQ(::stat((root + "/etc/tavik-agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CommandResult control = testing::RunCommand({"dpkg-deb", "-I", package_->deb, "conffiles"});
  EXPECT_EQ(control.out, "/etc/tavik-agent.json\n") << control.err;

  // Every program comes with its man page, stripped, with its debug
  // information in the -dbgsym package.
  CommandResult debug_files = testing::RunCommand({"dpkg-deb", "-c", package_->dbgsym});
  EXPECT_EQ(debug_files.status, 0) << debug_files.err;
  for (const auto &entry : fs::directory_iterator(root + "/usr/bin")) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(fs::exists(root + "/usr/share/man/man8/" + name + ".8.gz") ||
                fs::exists(root + "/usr/share/man/man1/" + name + ".1.gz"))
        << name << " has no man page";
  }
  for (const std::string file :
       {"/usr/bin/tavik", "/usr/bin/tavik-agent", "/usr/bin/tavikctl", "/usr/lib/tavik/tavik-agent-handlers",
        "/usr/lib/tavik/libtavik_rootfs_containerd.so"}) {
    CommandResult sections = testing::RunCommand({"readelf", "-S", "-W", root + file});
    ASSERT_EQ(sections.status, 0) << file << ": " << sections.err;
    EXPECT_FALSE(Contains(sections.out, ".debug_info")) << file << " is not stripped";
    EXPECT_TRUE(Contains(sections.out, ".gnu_debuglink")) << file << " names no debug file";
  }
  EXPECT_TRUE(Contains(debug_files.out, "./usr/lib/debug/.build-id/")) << debug_files.out;
  for (const char *doc : {"copyright", "changelog.gz", "README.md"}) {
    EXPECT_TRUE(fs::exists(root + "/usr/share/doc/tavik/" + doc)) << doc;
  }
  EXPECT_TRUE(fs::exists(root + "/usr/share/bash-completion/completions/tavikctl")) << "no completion for tavikctl";
}

TEST_F(PackageTest, ProgramsNameTheirVersionAndRevision) {
  const std::string revision =
      testing::RunCommand({"git", "-C", osutil::Getenv("TAVIK_SOURCE_DIR"), "rev-parse", "--short", "HEAD"}).out;
  ASSERT_FALSE(revision.empty());
  const std::string commit_line = "Commit: " + revision;  // ends in its line feed

  // The agent names itself first, then runc adds its own lines.
  CommandResult agent = testing::RunCommand({"/usr/bin/tavik-agent", "--version"});
  EXPECT_EQ(agent.status, 0) << agent.err;
  EXPECT_EQ(agent.out.rfind("tavik-agent 0.1.0\n" + commit_line + "Build Date: ", 0), 0u) << agent.out;
  EXPECT_TRUE(Contains(agent.out, "\nrunc version ")) << agent.out;

  struct Call {
    const char *program, *option;
  };
  for (const Call &call : {Call{"tavik", "version"}, Call{"tavik", "--version"}, Call{"tavikctl", "--version"}}) {
    const std::string shown = std::string(call.program) + " " + call.option;
    CommandResult r = testing::RunCommand({std::string("/usr/bin/") + call.program, call.option});
    EXPECT_EQ(r.status, 0) << shown << ": " << r.err;
    EXPECT_EQ(r.out.rfind(std::string(call.program) + " 0.1.0\n" + commit_line + "Build Date: ", 0), 0u)
        << shown << ": " << r.out;
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Waits for a datagram that holds `state` as one of its lines; false when
  // none came within `timeout_s`.
  bool WaitFor(const std::string &state, int timeout_s) {
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return false;
      std::istringstream lines(std::string(buf, static_cast<std::size_t>(n)));
      std::string line;
      while (std::getline(lines, line)) {
        if (line == state) return true;
      }
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class InstalledServiceTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (HasFatalFailure()) return;
    testing::BecomeSubreaper();
    old_path_ = osutil::Getenv("PATH");
    // containerd, its shims, runc and CRIU get the PATH of the drop-in.
    const std::string containerd_path = EnvValue(UnitEnvironment(Slurp(kContainerdDropIn)), "PATH");
    ASSERT_NE(containerd_path, "");
    ::setenv("PATH", containerd_path.c_str(), 1);
    auto started = testing::ContainerdFixture::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    containerd_ = std::move(*started);
    ASSERT_FALSE(testing::ImportBusyboxImage(*containerd_, kNamespace));
    // The shipped configuration names containerd's default socket: that is
    // where this containerd answers, in this mount namespace only.
    ASSERT_FALSE(osutil::MkdirAll("/run/containerd", 0711));
    ASSERT_FALSE(osutil::WriteFile("/run/containerd/containerd.sock", "", 0600));
    ASSERT_EQ(::mount(containerd_->socket().c_str(), "/run/containerd/containerd.sock", nullptr, MS_BIND, nullptr), 0)
        << SysError("bind", containerd_->socket()).message();
    socket_bound_ = true;
  }

  void TearDown() override {
    if (containerd_) {
      for (const auto &id : ids_) {
        containerd_->Ctr({"task", "rm", "-f", id}, kNamespace, 30);
        containerd_->Ctr({"containers", "rm", id}, kNamespace, 30);
      }
    }
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGKILL);
      ::waitpid(daemon_pid_, nullptr, 0);
    }
    if (socket_bound_) ::umount2("/run/containerd/containerd.sock", MNT_DETACH);
    if (etc_read_only_) ::umount2("/etc", MNT_DETACH);
    if (containerd_) (void)containerd_->Stop();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  // The part of the unit's sandbox that can be had without systemd, in
  // front of its command: no new privileges and the capability bounding set
  // (through setpriv), /etc read-only as ProtectSystem=full makes it (/usr
  // already is). Whatever CRIU or runc needs of these shows up here.
  std::vector<std::string> Sandbox(const std::string &unit) {
    std::vector<std::string> prefix{"/usr/bin/setpriv"};
    for (const auto &value : UnitValues(unit, "NoNewPrivileges")) {
      if (value == "yes") prefix.push_back("--no-new-privs");
    }
    std::string dropped;
    for (const auto &value : UnitValues(unit, "CapabilityBoundingSet")) {
      if (value.empty() || value[0] != '~') continue;
      for (auto cap : UnitWords(value.substr(1))) {
        for (char &c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        dropped += (dropped.empty() ? "-" : ",-") + cap.substr(std::string("cap_").size());
      }
    }
    if (!dropped.empty()) prefix.insert(prefix.end(), {"--bounding-set", dropped});
    for (const auto &value : UnitValues(unit, "ProtectSystem")) {
      if (value != "full" && value != "yes") continue;
      if (::mount("/etc", "/etc", nullptr, MS_BIND | MS_REC, nullptr) == 0) {
        etc_read_only_ = true;
        EXPECT_EQ(::mount(nullptr, "/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
      }
    }
    prefix.push_back("--");
    return prefix;
  }

  // Starts the unit's ExecStart with the unit's environment over this
  // process's, as systemd would, and waits for its readiness.
  void StartService(const std::string &unit) {
    const auto exec = UnitValues(unit, "ExecStart");
    ASSERT_EQ(exec.size(), 1u);
    std::vector<std::string> argv = Sandbox(unit);
    for (const auto &word : UnitWords(exec[0])) argv.push_back(word);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto &entry : UnitEnvironment(unit)) env.push_back(entry);
    const std::string notify_path = containerd_->dir() + "/notify";
    env.push_back("NOTIFY_SOCKET=" + notify_path);
    NotifySocket notify(notify_path);
    ASSERT_TRUE(notify.ok());

    // The last assignment of a name wins, as in systemd.
    daemon_log_ = containerd_->dir() + "/tavik.log";
    daemon_pid_ = testing::StartLogged(argv, env, daemon_log_);
    ASSERT_GE(daemon_pid_, 0);
    ASSERT_TRUE(notify.WaitFor("READY=1", 60)) << "no readiness: " << Slurp(daemon_log_);
    // The socket comes right after the readiness.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Contains(Request("GET", "/", {}).out, "This is tavik.")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "daemon not serving: " << Slurp(daemon_log_);
      std::this_thread::sleep_for(50ms);
    }
  }

  CommandResult Request(const std::string &method, const std::string &path, const std::vector<std::string> &fields,
                        int timeout_s = 10) {
    std::vector<std::string> argv{"curl",          "-sS",   "--max-time", std::to_string(timeout_s),
                                  "--unix-socket", kSocket, "-X",         method};
    for (const auto &f : fields) argv.insert(argv.end(), {"--data-urlencode", f});
    argv.push_back("http://localhost" + path);
    return testing::RunCommand(argv, testing::WithTimeout(timeout_s + 5));
  }

  // `ctr run` with the installed agent as the shim's runc, as BinaryName
  // does in containerd's configuration.
  Result<std::string> Run(const std::string &id, const std::vector<std::string> &env) {
    ids_.push_back(id);
    std::vector<std::string> args{"run", "-d", "--null-io", "--runc-binary", "/usr/bin/tavik-agent"};
    for (const auto &e : env) args.insert(args.end(), {"--env", e});
    args.insert(args.end(), {testing::kBusyboxImage, id, "sh", "-c", testing::kCounterLoop});
    return containerd_->CtrOk(args, kNamespace, 120);
  }

  std::string Bundle(const std::string &id) const {
    return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + kNamespace + "/" + id;
  }

  std::string old_path_, daemon_log_;
  pid_t daemon_pid_ = -1;
  bool socket_bound_ = false, etc_read_only_ = false;
  std::vector<std::string> ids_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

TEST_F(InstalledServiceTest, CheckpointsAndRestoresThroughContainerd) {
  const std::string unit = Slurp(kUnit);
  StartService(unit);
  if (HasFatalFailure()) return;

  const std::string id = testing::UniqueName("pkg-orig");
  auto run = Run(id, {});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(id), 10, 20), 10) << "the counter did not run";

  const std::string location = containerd_->dir() + "/checkpoints/" + id;
  CommandResult r = Request("POST", "/checkpoint", {"container_id=" + id, "location=" + location, "timeout=120"}, 180);
  ASSERT_EQ(r.out, "checkpoint: " + id + " into " + location + ", return: <nil>\n")
      << r.err << Slurp(daemon_log_) << Slurp(location + "/tavik-agent.log");
  const long saved =
      std::atol(testing::RunCommand({"tar", "-xOf", location + "/rootfs-diff.tar", "count"}).out.c_str());
  ASSERT_GT(saved, 10);

  const std::string copy = testing::UniqueName("pkg-copy");
  run = Run(copy, {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location});
  ASSERT_TRUE(run.ok()) << run.error().message()
                        << Slurp("/var/run/tavik/restore/" + std::string(kNamespace) + "_" + copy + "/tavik-agent.log");
  // Restored, not started afresh: it goes on from the saved count.
  const long first = testing::ReadCounter(Bundle(copy));
  EXPECT_GE(first, saved);
  EXPECT_GT(testing::WaitCounterAbove(Bundle(copy), first, 5.0), first);

  // systemctl stop: SIGTERM, and the way the daemon then ends counts as a
  // success for the unit, so the unit is not left failed.
  ASSERT_EQ(::kill(daemon_pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon_pid_, &status, 0), daemon_pid_);
  daemon_pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  bool success = code == 0;
  for (const auto &value : UnitValues(unit, "SuccessExitStatus")) {
    for (const auto &word : UnitWords(value)) success = success || word == std::to_string(code);
  }
  EXPECT_TRUE(success) << "exit status " << code << " after SIGTERM fails the unit";
}

}  // namespace
}  // namespace tavik
