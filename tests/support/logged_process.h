// A long-running program a test starts the way its service manager would
// (the daemon): in a process group of its own, so the test can take down
// everything it started, with its output appended to a log file the test
// shows when something fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik::testing {

// Starts `argv` with exactly `env` (for a name given twice the last entry
// wins), standard output and error appended to `log`. Returns the child's
// pid, or -1 when it could not be forked.
pid_t StartLogged(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log);

// Stops what StartLogged started: SIGTERM, up to `grace` for it to end, then
// SIGKILL to its whole process group. Sets `pid` to -1; nothing when it is
// not positive.
void StopLogged(pid_t &pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace tavik::testing
