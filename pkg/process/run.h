// The bounded child runner for single-threaded callers (the agent): one
// child, waited for on a pidfd together with its output and an optional stop
// descriptor, so that a deadline or a signal to the caller ends the child
// without a second thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/process/spawn.h"

namespace tavik::process {

// The child was killed because the deadline passed.
extern const Error ErrDeadlineExceeded;
// The child was killed because the stop descriptor became readable.
extern const Error ErrStopped;

struct RunOptions {
  Output output = Output::kNull;  // kCapture collects into RunResult::output
  bool new_group = false;
  bool close_other_fds = true;
  // When it passes, the child is killed: its whole group when it leads one,
  // else the child and every descendant of it (runc and the CRIU it
  // started), since our own group is not ours to kill.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Readable means stop: the child is killed as at the deadline. The
  // descriptor is only polled, never read, so every later look sees it too.
  int stop_fd = -1;
  // Asked every `watch_every` while the child runs: a non-empty answer
  // says why the child must go, and it is killed as at the deadline.
  std::function<std::string()> watch;
  std::chrono::milliseconds watch_every{200};
};

struct RunResult {
  int status = 0;  // waitpid status; meaningful when `reaped`
  bool reaped = false;
  bool timed_out = false;
  bool stopped = false;
  std::string watch_stop;  // the watch's answer when it ended the child
  std::string output;
  // -1 for a death by signal or when no status was collected.
  int ExitCode() const;
  // ErrDeadlineExceeded, ErrStopped, the watch's answer, the wait error, or
  // none.
  Error Err() const;
};

// Runs `path` with `argv` (argv[0] included) and `env` and waits for its end,
// the deadline or the stop descriptor, whichever comes first. Fails only when
// the child could not be started.
Result<RunResult> Run(const std::string &path, const std::vector<std::string> &argv,
                      const std::vector<std::string> &env, const RunOptions &options);

// Sends SIGKILL to `pid` and to every process descending from it, found
// through /proc. The child is stopped first so that it cannot start more
// while its tree is collected.
void KillTree(pid_t pid);

}  // namespace tavik::process
