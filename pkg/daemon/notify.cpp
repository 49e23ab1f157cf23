#include "pkg/daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <cerrno>

#include "pkg/osutil/osutil.h"

namespace tavik::daemon {
namespace {

// sd_notify sends to the address without a separate connect and returns
// only an errno. These are the failures of reaching the address (nothing
// bound there, no permission, not a socket): the service manager is not
// there. The others happen while the datagram goes out.
bool UnreachableAddress(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EPROTOTYPE:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error notifyServiceManager(const std::string &state) {
  std::string target = osutil::Getenv("NOTIFY_SOCKET");
  // libsystemd refuses an empty name; unset and empty both mean no manager.
  if (target.empty()) return {};
  int r = ::sd_notify(/*unset_environment=*/0, state.c_str());
  if (r >= 0) return {};
  if (UnreachableAddress(-r)) return Errorf("dial unixgram %s: %v", target, SysError("connect", "", -r));
  return Errorf("write unixgram %s: %v", target, SysError("write", "", -r));
}

}  // namespace tavik::daemon
