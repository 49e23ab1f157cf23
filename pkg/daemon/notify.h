// The readiness datagram for the service manager.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace tavik::daemon {

// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET (a
// leading "@" names the abstract namespace). Nothing is sent when the
// variable is unset or empty. The variable stays in the environment.
Error notifyReady(std::string_view state);

}  // namespace tavik::daemon
