#include "pkg/shim/runtime/bounded_restore.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/process/run.h"
#include "pkg/process/spawn.h"

namespace tavik::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// How often the log's size is looked at: at CRIU's worst observed pace
// (several MB a second) the ceiling is overshot by little.
constexpr int kWatchEveryMs = 200;
// After SIGKILL a process in an uninterruptible sleep may take a while; the
// agent's answer must not wait for ever.
constexpr int kReapGraceMs = 5000;

std::int64_t SizeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Waits for `pid` through `pidfd` at most `timeout_ms` (-1: no limit);
// true with *status once it is reaped.
bool WaitFor(pid_t pid, int pidfd, int timeout_ms, int *status) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  pid_t got;
  while ((got = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid;
}

}  // namespace

Error RunBoundedRestore(const std::vector<std::string> &args, const std::vector<std::string> &env,
                        const RestoreBounds &bounds, bool *killed) {
  *killed = false;
  auto path = osutil::LookPath("runc");
  if (!path.ok()) return path.error();
  std::vector<std::string> argv{"runc"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::SpawnOptions options;
  options.output = process::Output::kShare;
  // Like the create it stands for, runc inherits what the shim handed the
  // agent and stays in the agent's group.
  options.new_group = false;
  options.close_other_fds = false;
  auto started = process::Spawn(*path, argv, env, options);
  if (!started.ok()) return started.error();
  const pid_t pid = *started;

  osutil::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  if (!pidfd) {
    // No way to wait with a bound: the restore waits as it always did.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return process::WaitError(status);
  }

  std::string passed;
  for (;;) {
    if (WaitFor(pid, pidfd.get(), kWatchEveryMs, &status)) return process::WaitError(status);
    if (bounds.deadline && Clock::now() >= *bounds.deadline) {
      passed = Sprintf("did not finish within its time limit of %d s", bounds.timeout_s);
      break;
    }
    if (!bounds.log_path.empty() && SizeOf(bounds.log_path) > bounds.log_cap) {
      passed = Sprintf("wrote more than %d MiB to %s", bounds.log_cap >> 20, bounds.log_path);
      break;
    }
  }
  // Everything runc started goes with it, the processes CRIU was restoring
  // included: they are its descendants until it ends, and the tree is
  // stopped before it is collected.
  *killed = true;
  process::KillTree(pid);
  bool reaped = WaitFor(pid, pidfd.get(), kReapGraceMs, &status);
  // What is over the ceiling is only more of the same; the head says why.
  if (!bounds.log_path.empty() && SizeOf(bounds.log_path) > bounds.log_cap) {
    (void)::truncate(bounds.log_path.c_str(), bounds.log_cap);
  }
  glog::Infof("runc restore %s: runc and CRIU killed%s", passed, reaped ? "" : " (not yet reaped)");
  return Errorf("runc restore %s: runc, CRIU and the processes being restored were killed", passed);
}

}  // namespace tavik::runtime
