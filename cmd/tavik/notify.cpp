/*
 * Sends the given state text, e.g. "READY=1", as one datagram to the socket named in
 * NOTIFY_SOCKET, systemd's readiness protocol; without that variable it does nothing.
 */
#include "cmd/tavik/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"

namespace tavik::daemon {

Error notifyReady(std::string_view state) {
  std::string target = osutil::Getenv("NOTIFY_SOCKET");
  if (target.empty()) return {};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path needs one byte left for its terminating NUL.
  if (target.size() >= sizeof addr.sun_path) {
    return Errorf("dial unixgram %s: %v", target, Error::Make(ErrnoText(EINVAL), {}, EINVAL));
  }
  std::memcpy(addr.sun_path, target.data(), target.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  // An abstract name has no terminator: "@x" gives a length of sun_path's offset plus 2.
  if (target[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL
  } else {
    len += 1;  // the terminating NUL of a path
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", "", errno);
  osutil::ScopeExit close_socket([fd] { ::close(fd); });
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    return Errorf("dial unixgram %s: %v", target, SysError("connect", "", errno));
  }
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
  ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  if (n < 0) return Errorf("write unixgram %s: %v", target, SysError("write", "", errno));
  if (static_cast<std::size_t>(n) != state.size()) return Errorf("write unixgram %s: short write", target);
  return {};
}

}  // namespace tavik::daemon
