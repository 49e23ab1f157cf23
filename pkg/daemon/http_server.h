// The checkpoint HTTP service on the daemon's Unix socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/errors/error.h"

namespace tavik::daemon {

// A listening Unix stream socket at `path` whose file has mode 0700 from the
// moment it appears there; close-on-exec.
Result<int> ListenUnix(const std::string &path);

// What one connection may take. A connection waiting for the first byte of
// a request is idle; from that byte on the request must be read whole
// within `request`, and each answer written within it. At the cap the
// oldest idle connection is closed for a new one; with none idle the new
// one is refused. The cap shrinks to what the descriptor limit holds.
struct HttpLimits {
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds request{10000};
  std::size_t max_connections = 1024;
};

// `wanted` connections, or fewer when the descriptor limit would not hold
// them besides what the daemon needs for its jobs.
std::size_t ConnectionCap(std::size_t wanted);

// Serves the listening socket `listen_fd` (taken over) until accepting
// fails for good; returns that error.
Error ServeHttp(int listen_fd, const HttpLimits &limits);

// Serves "/checkpoint" and the greeting on kSocketPath until accepting
// fails for good; returns that error.
Error runHttpServer();

}  // namespace tavik::daemon
