// Test isolation for the system's fixed host paths.
#pragma once

#include "pkg/errors/error.h"

namespace tavik::testing {

// Moves the calling process into a private mount namespace in which /tmp is a
// fresh tmpfs (the test's own source and build trees stay visible when they
// lie below /tmp), /run (so /var/run) is a fresh tmpfs as on a booted host,
// and /etc, /var/log and /var/lib are overlays of the host's directories
// whose writes land in a private tmpfs. The product's
// fixed paths ("/etc/tavik-agent.json", "/var/run/tavik", ...) can then be
// used as they are while the host stays untouched. Children inherit the
// namespace. Must run before any thread is started.
Error IsolateHostPaths();

}  // namespace tavik::testing
