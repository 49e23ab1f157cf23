// Starting a child and describing its end (internal to the runner).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::process {

// Starts `name` with argument vector `name` + `args` and environment `env`
// (duplicates resolved, last wins) as the leader of a new process group,
// with default signal dispositions, an empty signal mask, standard input on
// the null device, standard output and error on `output_fd` (the null
// device when it is -1) and every other descriptor closed. Fails with
// "fork/exec <name>: <reason>".
Result<pid_t> Spawn(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env,
                    int output_fd = -1);

// The wait error for a status from waitpid: none for exit status 0, "exit
// status N", or "signal: <description>" (with " (core dumped)").
Error WaitError(int status);

// The exit code of a status: the exit status, or -1 for a death by signal.
int ExitCode(int status);

// `env` with only the last entry of each variable, each at its last place.
std::vector<std::string> DedupEnv(const std::vector<std::string> &env);

}  // namespace tavik::process
