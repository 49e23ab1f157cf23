#include "pkg/travel/containerd_cli.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

extern char **environ;

namespace tavik::travel {
namespace {

using osutil::UniqueFd;

enum class Stream { kNone, kInput, kOutput };

std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string ReadAllFrom(int fd) {
  std::string out;
  (void)::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs ctr with one of its standard streams on a pipe handed to `use`
// (kInput: its input; kOutput: its output), or with the output collected
// into *collected (kNone). Its standard error goes to an in-memory file,
// read when it ends, so no pipe can fill while the other is used.
Error RunCtr(const Containerd &containerd, const std::vector<std::string> &args, Stream stream,
             const std::function<Error(int fd)> &use, std::string *collected) {
  auto ctr = osutil::LookPath("ctr");
  if (!ctr.ok()) return Errorf("containerd's client: %w", ctr.error());
  std::vector<std::string> argv{"ctr", "--address", containerd.address, "--namespace", containerd.ns};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string shown = "ctr";
  for (std::size_t i = 5; i < argv.size(); ++i) shown += " " + argv[i];

  UniqueFd err_file(::memfd_create("ctr-stderr", MFD_CLOEXEC));
  UniqueFd out_file(::memfd_create("ctr-stdout", MFD_CLOEXEC));
  if (!err_file || !out_file) return SysError("memfd_create", "");
  int pipe_fds[2] = {-1, -1};
  if (stream != Stream::kNone && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return SysError("pipe", "");
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stream == Stream::kInput) {
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stream == Stream::kOutput ? write_end.get() : out_file.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_file.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char *> cargv;
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, ctr->c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SysError("start", *ctr, rc);

  Error used;
  if (stream == Stream::kInput) {
    read_end.reset();
    used = use(write_end.get());
    // ctr sees the end of its input here, also after a failed producer.
    write_end.reset();
  } else if (stream == Stream::kOutput) {
    write_end.reset();
    used = use(read_end.get());
    read_end.reset();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", *ctr);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = LastLine(ReadAllFrom(err_file.get()));
    if (why.empty()) why = WIFEXITED(status) ? Sprintf("exit status %d", WEXITSTATUS(status)) : "killed";
    // Our side's error is the cause when there is one; ctr's reason may be
    // the one that explains it (a refused blob closes the pipe early).
    if (used) return Errorf("%w (%s: %s)", used, shown, why);
    return Errorf("%s: %s", shown, why);
  }
  if (used) return used;
  if (collected != nullptr) *collected = ReadAllFrom(out_file.get());
  return {};
}

}  // namespace

Result<std::string> Ctr(const Containerd &containerd, const std::vector<std::string> &args) {
  std::string out;
  if (Error err = RunCtr(containerd, args, Stream::kNone, {}, &out)) return err;
  return out;
}

Error CtrWithInput(const Containerd &containerd, const std::vector<std::string> &args,
                   const std::function<Error(int fd)> &produce) {
  return RunCtr(containerd, args, Stream::kInput, produce, nullptr);
}

Error CtrWithOutput(const Containerd &containerd, const std::vector<std::string> &args,
                    const std::function<Error(int fd)> &consume) {
  return RunCtr(containerd, args, Stream::kOutput, consume, nullptr);
}

}  // namespace tavik::travel
