// The checkpoint HTTP service on the daemon's Unix socket.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::daemon {

// A listening Unix stream socket at `path` whose file has mode 0700 from the
// moment it appears there; close-on-exec.
Result<int> listenUnix(const std::string &path);

// Serves "/checkpoint" and the greeting on kSocketPath until accepting
// fails for good; returns that error.
Error runHttpServer();

}  // namespace tavik::daemon
