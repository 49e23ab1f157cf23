// The daemon as the benchmarks drive it: started from a build tree with the
// agent first on PATH, asked over its socket with raw form bodies, and
// stopped with SIGTERM when the benchmark ends.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/errors/error.h"

namespace tavik::bench {

// POSTs the urlencoded `form` to `path` on the daemon's socket; the body of
// its answer.
Result<std::string> Post(const std::string &path, const std::string &form);

// A daemon this benchmark started; stopped (SIGTERM) and reaped when it goes.
struct Daemon {
  pid_t pid = -1;
  Daemon() = default;
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  ~Daemon();
};

// Starts build/cmd/tavik/tavik with its output appended to `log`, and waits
// until it serves.
Error StartDaemon(Daemon &daemon, const std::string &build, const std::string &log);

}  // namespace tavik::bench
