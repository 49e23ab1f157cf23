#include "pkg/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/glog/glog.h"
#include "pkg/process/group.h"
#include "pkg/process/run.h"
#include "pkg/process/spawn.h"

namespace tavik::process {

const Error ErrCommandTimeout = NewError("command timeout");
const Error ErrCommandTimeoutAndFailed = NewError("command timeout and failed to kill process group");

namespace {

// What the waiting thread learns about one child, shared with RunCmd.
struct Child {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // the child ended; its pid is about to be reaped
  bool done = false;    // status and error are stored
  int status = 0;
  Error wait_err;
};

// Waits for the child's end in two steps, so that RunCmd can tell a live
// pid from a reaped (and possibly reused) one under `mu`.
void WaitChild(const std::shared_ptr<Child> &child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // What the child left running in its group (a hung runc or CRIU of a
  // killed agent) has nobody left to end it. The unreaped leader keeps the
  // group's id from being reused meanwhile.
  if (IsGroupAlive(child->pid)) {
    if (Error err = terminate(child->pid)) glog::Infof("ending what pid %d left failed: %v", child->pid, err);
  }
  {
    std::lock_guard<std::mutex> lock(child->mu);
    child->exited = true;
  }
  int status = 0;
  Error err;
  pid_t got;
  while ((got = ::waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    err = SysError("wait", "", errno);
  } else {
    err = WaitError(status);
  }
  if (err) glog::Infof("wait command err: %v", err);
  std::lock_guard<std::mutex> lock(child->mu);
  child->status = got < 0 ? -1 : status;
  child->wait_err = err;
  child->done = true;
  child->cv.notify_all();
}

// A deadline `timeout` seconds from now; far-off limits saturate instead
// of overflowing.
std::chrono::steady_clock::time_point Deadline(std::int64_t timeout) {
  using namespace std::chrono;
  constexpr std::int64_t kMaxSeconds = std::int64_t{100} * 365 * 24 * 3600;
  auto now = steady_clock::now();
  return now + seconds(timeout > kMaxSeconds ? kMaxSeconds : timeout);
}

}  // namespace

std::pair<int, Error> RunCmd(const std::string &name, const std::vector<std::string> &args,
                             const std::vector<std::string> &env, std::int64_t timeout, int output_fd) {
  if (timeout == 0) {
    // Detached: nobody learns the outcome, not even a failed start.
    try {
      std::thread([name, args, env] { RunCmd(name, args, env, -1); }).detach();
    } catch (const std::system_error &e) {
      return {-1, Errorf("failed to start command: %w", SysError(e.code().value()))};
    }
    return {0, {}};
  }

  Result<pid_t> pid = Spawn(name, args, env, output_fd);
  if (!pid.ok()) return {-1, Errorf("failed to start command: %w", pid.error())};

  auto child = std::make_shared<Child>();
  child->pid = *pid;
  if (timeout < 0) {
    // Nothing to watch for: this thread waits itself, which spares a
    // thread and a hand-over per child.
    WaitChild(child);
    return {ExitCode(child->status), child->wait_err};
  }
  try {
    std::thread(WaitChild, child).detach();
  } catch (const std::system_error &e) {
    // Without a waiting thread the time limit cannot be kept: the child
    // goes at once rather than run unwatched.
    ::kill(-child->pid, SIGKILL);
    WaitChild(child);
    return {-1, Errorf("failed to start command: %w", SysError(e.code().value()))};
  }

  std::unique_lock<std::mutex> lock(child->mu);
  if (child->cv.wait_until(lock, Deadline(timeout), [&] { return child->done; })) {
    return {ExitCode(child->status), child->wait_err};
  }
  // Deadline: the leader dies first; the pid is still ours while `exited`
  // is false because the waiting thread has not reaped it.
  if (!child->exited) ::kill(child->pid, SIGKILL);
  lock.unlock();

  Error take_down = terminate(child->pid);

  lock.lock();
  int code = child->done ? ExitCode(child->status) : -1;
  if (take_down) return {code, Errorf("%w: %v", ErrCommandTimeoutAndFailed, take_down)};
  return {code, ErrCommandTimeout};
}

std::pair<std::string, Error> CombinedOutput(const std::string &name, const std::vector<std::string> &args,
                                             const std::vector<std::string> &env) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.output = Output::kCapture;
  options.new_group = true;
  auto run = Run(name, argv, env, options);
  if (!run.ok()) return {"", run.error()};
  return {run->output, run->Err()};
}

std::pair<std::string, Error> CombinedOutputWithin(const std::string &name, const std::vector<std::string> &args,
                                                   const std::vector<std::string> &env,
                                                   std::chrono::milliseconds limit) {
  RunOptions options;
  options.output = Output::kCapture;
  options.new_group = true;
  options.deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<RunResult> run = Run(name, argv, env, options);
  if (!run.ok()) return {"", run.error()};
  if (run->timed_out) {
    return {run->output, Errorf("%w after %dms", ErrCommandTimeout, static_cast<long long>(limit.count()))};
  }
  return {run->output, run->Err()};
}

}  // namespace tavik::process
