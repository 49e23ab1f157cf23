// runc restore under bounds. A restore from a damaged image can keep CRIU
// busy for ever while its log fills the tmpfs under /var/run: the call has a
// time limit and a ceiling on CRIU's restore log, and when either is passed
// runc and everything it started (CRIU, the half-restored processes) are
// killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::runtime {

// CRIU's restore log may grow to this before the restore is stopped: far
// above what even its most verbose level writes for a sound restore.
inline constexpr std::int64_t kRestoreLogCap = 128ll << 20;

struct RestoreBounds {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::int64_t timeout_s = 0;  // the limit the deadline came from, for the error
  std::string log_path;        // CRIU's restore log in the work path
  std::int64_t log_cap = kRestoreLogCap;
};

// Runs runc (from PATH) with `args` and exactly `env`, sharing the agent's
// streams, and waits for it within `bounds`. None for exit status 0; the
// wait error ("exit status N"); or, when a bound was passed, an error that
// says which, after runc's whole tree has been killed; *killed then is true.
Error RunBoundedRestore(const std::vector<std::string> &args, const std::vector<std::string> &env,
                        const RestoreBounds &bounds, bool *killed);

}  // namespace tavik::runtime
