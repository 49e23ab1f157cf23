// State changes for the service manager (systemd's notify protocol).
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::daemon {

// Sends `state` ("READY=1", "STOPPING=1") as one datagram to the socket
// named by NOTIFY_SOCKET (a leading "@" names the abstract namespace).
// Nothing is sent when the variable is unset or empty. The variable stays in
// the environment, so the agents the daemon starts inherit it.
Error notifyServiceManager(const std::string &state);

}  // namespace tavik::daemon
