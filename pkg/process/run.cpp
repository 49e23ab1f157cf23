#include "pkg/process/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "pkg/osutil/unique_fd.h"

namespace tavik::process {

const Error ErrDeadlineExceeded = NewError("deadline exceeded");
const Error ErrStopped = NewError("stopped");

namespace {

using osutil::UniqueFd;
using Clock = std::chrono::steady_clock;

// After SIGKILL a process normally goes at once; one stuck in an
// uninterruptible sleep (a hung FUSE or NFS call) may not, and the caller's
// answer must not wait for it.
constexpr auto kReapGrace = std::chrono::seconds(5);

// Parent pid of `pid` from /proc/<pid>/stat, 0 when gone.
pid_t ParentOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name may hold ") ": the fields follow the last one.
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= text.size()) return 0;
  return static_cast<pid_t>(std::strtol(buf + paren + 4, nullptr, 10));
}

std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR *dir = ::opendir("/proc")) {
    while (struct dirent *entry = ::readdir(dir)) {
      char *end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      if (pid_t parent = ParentOf(static_cast<pid_t>(pid))) children.emplace(parent, static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// glibc's <sys/pidfd.h> of this release declares pidfd_open without C
// linkage, so the system call is made directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PollTimeout(const std::optional<Clock::time_point> &deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// The sooner of the deadline and the next look of the watch; `watching`
// says which one it is.
int PollTimeout(const std::optional<Clock::time_point> &deadline, const std::optional<Clock::time_point> &next_watch,
                bool *watching) {
  *watching = next_watch && (!deadline || *next_watch < *deadline);
  return PollTimeout(*watching ? next_watch : deadline);
}

bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Reads what is there without blocking; false at end of stream.
bool Drain(int fd, std::string *out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void Reap(pid_t pid, int pidfd, std::optional<Clock::time_point> until, RunResult *result) {
  struct pollfd p = {pidfd, POLLIN, 0};
  while (::poll(&p, 1, PollTimeout(until)) < 0 && errno == EINTR) {
  }
  if (!(p.revents & POLLIN)) return;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got == pid) {
    result->status = status;
    result->reaped = true;
  }
}

}  // namespace

void KillTree(pid_t pid) {
  ::kill(pid, SIGSTOP);
  std::vector<pid_t> tree = Descendants(pid);
  for (pid_t p : tree) ::kill(p, SIGSTOP);
  // Collected again: a child forked between the first look and its parent's
  // stop is found now, and stopped processes fork no more.
  tree = Descendants(pid);
  ::kill(pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

int RunResult::ExitCode() const { return reaped ? process::ExitCode(status) : -1; }

Error RunResult::Err() const {
  if (timed_out) return ErrDeadlineExceeded;
  if (stopped) return ErrStopped;
  if (!watch_stop.empty()) return NewError(watch_stop);
  if (!reaped) return NewError("child not reaped");
  return WaitError(status);
}

Result<RunResult> Run(const std::string &path, const std::vector<std::string> &argv,
                      const std::vector<std::string> &env, const RunOptions &options) {
  SpawnOptions spawn;
  spawn.output = options.output;
  spawn.new_group = options.new_group;
  spawn.close_other_fds = options.close_other_fds;
  UniqueFd read_end, write_end;
  if (options.output == Output::kCapture) {
    int fds[2];
    // Close-on-exec keeps both ends out of the child except as its 1 and 2.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SysError("pipe", "");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    spawn.output_fd = write_end.get();
  }
  Result<pid_t> started = Spawn(path, argv, env, spawn);
  if (!started.ok()) return started.error();
  const pid_t pid = *started;
  // Our copy of the write end must go, or the output never ends.
  write_end.reset();

  RunResult result;
  UniqueFd pidfd(PidfdOpen(pid));
  if (pidfd.get() < 0) {
    // Without a pidfd there is no bounded wait: the child goes at once.
    Error err = SysError("pidfd_open", std::to_string(pid));
    if (options.new_group) ::kill(-pid, SIGKILL);
    KillTree(pid);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }

  bool exited = false;
  std::optional<Clock::time_point> next_watch;
  if (options.watch) next_watch = Clock::now() + options.watch_every;
  for (;;) {
    std::vector<struct pollfd> fds;
    if (!exited) fds.push_back({pidfd.get(), POLLIN, 0});
    if (read_end.get() >= 0) fds.push_back({read_end.get(), POLLIN, 0});
    if (!exited && options.stop_fd >= 0) fds.push_back({options.stop_fd, POLLIN, 0});
    if (fds.empty()) break;
    bool watching = false;
    int n =
        ::poll(fds.data(), fds.size(), PollTimeout(options.deadline, exited ? std::nullopt : next_watch, &watching));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && watching) {
      result.watch_stop = options.watch();
      if (!result.watch_stop.empty()) break;
      next_watch = Clock::now() + options.watch_every;
      continue;
    }
    if (n == 0) {
      // Deadline. After the child's end it only cuts off output still held
      // open by something the child left behind.
      if (!exited) result.timed_out = true;
      break;
    }
    if (read_end.get() >= 0 && !Drain(read_end.get(), &result.output)) read_end.reset();
    if (!exited && Readable(pidfd.get())) {
      exited = true;
      Reap(pid, pidfd.get(), Clock::now(), &result);
      // Without a deadline the output is read to its end, as a plain pipe
      // reader would.
      continue;
    }
    if (!exited && options.stop_fd >= 0 && Readable(options.stop_fd)) {
      result.stopped = true;
      break;
    }
  }
  if (!exited) {
    if (options.new_group) ::kill(-pid, SIGKILL);
    KillTree(pid);
    Reap(pid, pidfd.get(), Clock::now() + kReapGrace, &result);
    if (read_end.get() >= 0) Drain(read_end.get(), &result.output);
  }
  return result;
}

}  // namespace tavik::process
