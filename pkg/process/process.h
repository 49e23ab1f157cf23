// The child process runner of the daemon. A child runs in a process group of
// its own with its standard streams on the null device and no other
// descriptor, so that the whole tree it starts (the agent, runc, CRIU) can be
// taken down together when a time limit passes. Every call owns its child;
// calls from several threads at once are safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::process {

// The time limit passed and the child's process group was taken down.
extern const Error ErrCommandTimeout;
// The time limit passed and the group could not be taken down; returned
// wrapped as "<this>: <take-down error>".
extern const Error ErrCommandTimeoutAndFailed;

// Runs `name` (a path; also the child's first argument) with `args` and the
// whole environment `env` (for a repeated name the last entry wins).
// `timeout` in seconds: > 0 is a time limit, 0 starts the child detached and
// returns (0, no error) at once, < 0 waits without limit. Returns the exit
// status (-1 for a death by signal or when no status was collected) and the
// error: "exit status N", "signal: <description>", "failed to start
// command: ..." or one of the time-out errors.
// With `output_fd`, the child's standard output and error go there instead
// of the null device.
std::pair<int, Error> RunCmd(const std::string &name, const std::vector<std::string> &args,
                             const std::vector<std::string> &env, std::int64_t timeout, int output_fd = -1);

// Runs `name` like RunCmd without a time limit, but with standard output
// and standard error collected together; the error is the start or wait
// error, none for exit status 0.
std::pair<std::string, Error> CombinedOutput(const std::string &name, const std::vector<std::string> &args,
                                             const std::vector<std::string> &env);

// As CombinedOutput, but bounded: when `limit` passes first, the child's
// process group is killed, the child reaped, and the error wraps
// ErrCommandTimeout. The output collected so far is returned either way.
std::pair<std::string, Error> CombinedOutputWithin(const std::string &name, const std::vector<std::string> &args,
                                                   const std::vector<std::string> &env,
                                                   std::chrono::milliseconds limit);

}  // namespace tavik::process
