// Starting a child and describing its end: the one place where this project
// starts a program. The daemon's runner, the agent's runtime calls and the
// pause records' resume all come through here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::process {

// Where the child's standard streams go.
enum class Output {
  kNull,     // all three on the null device
  kCapture,  // input from the null device, output and error to `output_fd`
  kShare,    // the caller's own three streams
};

struct SpawnOptions {
  Output output = Output::kNull;
  int output_fd = -1;  // for kCapture
  // The child leads a process group of its own, so that the whole tree it
  // starts can be signalled at once.
  bool new_group = false;
  // Descriptors above 2 are closed in the child whatever their close-on-exec
  // flag says; off, the child inherits what is not close-on-exec.
  bool close_other_fds = true;
  // A descriptor the child finds as its descriptor 3 (a status pipe, say),
  // kept whatever close_other_fds says; -1 for none.
  int fd3 = -1;
};

// Starts `path` with argument vector `argv` (argv[0] included) and
// environment `env` (duplicates resolved, last wins), with default signal
// dispositions and an empty signal mask, so that a caller's handlers or
// blocked signals never reach the child. Fails with "fork/exec <path>:
// <reason>".
Result<pid_t> Spawn(const std::string &path, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const SpawnOptions &options);

// The daemon's form: `name` is the path and argv[0], a new process group,
// standard output and error on `output_fd` (the null device when it is -1)
// and every other descriptor closed.
Result<pid_t> Spawn(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env,
                    int output_fd = -1);

// The wait error for a status from waitpid: none for exit status 0, "exit
// status N", or "signal: <description>" (with " (core dumped)").
Error WaitError(int status);

// The exit code of a status: the exit status, or -1 for a death by signal.
int ExitCode(int status);

// `env` with one entry per name: where a name occurs more than once the last
// entry wins and takes the place of the last occurrence, so entries appended
// after the inherited environment override it.
std::vector<std::string> DedupEnv(const std::vector<std::string> &env);

}  // namespace tavik::process
