/*
 * Builds and drives the agent's end of the CRIU gate. Open makes a private directory keyed by the
 * process id, holding links to the gate plug-in and the host's plug-ins, a PATH entry for the
 * archiver, a listening Unix socket and an eventfd; Env passes these paths to CRIU. WaitStopped
 * and Release read newline-ended reports ("stopped", "dumped N") from the one accepted connection.
 * Every wait is bounded by the deadline and stop descriptor from SetBounds and by the eventfd that
 * Done writes. Closing the connection lets the tasks run, and the destructor closes every
 * descriptor and removes the directory.
 */
#include "pkg/shim/frozen_gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/agent_files.h"

namespace tavik::shim {
namespace {

// Links every plug-in of `from` (CRIU's plug-in directory of the host) into
// `to`, so that naming `to` to CRIU keeps them.
Error LinkHostPlugins(const std::string &from, const std::string &to) {
  // A host without its plug-in directory simply contributes no plug-ins.
  DIR *d = ::opendir(from.c_str());
  if (d == nullptr) return errno == ENOENT ? Error{} : SysError("opendir", from);
  Error result;
  while (dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Only names ending in ".so" are linked. The gate's own plug-in is already linked under that
    // name by Open, and a second symlink there would fail.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0 || name == layout::kCriuGatePluginName) {
      continue;
    }
    const std::string link = osutil::JoinPath(to, name);
    // The first failed link stops the walk; its error is returned only after the stream is closed.
    if (::symlink(osutil::JoinPath(from, name).c_str(), link.c_str()) != 0) {
      result = SysError("symlink", link);
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

Result<std::unique_ptr<FrozenGate>> FrozenGate::Open(const std::vector<std::string> &env) {
  const std::string plugin = FindBesideAgent(layout::kCriuGatePluginName);
  if (plugin.empty()) return Errorf("CRIU gate plug-in %s not found beside the agent", layout::kCriuGatePluginName);
  // From here on, an early return destroys the gate, and its destructor closes whatever was opened
  // and removes the directory.
  std::unique_ptr<FrozenGate> gate(new FrozenGate);
  gate->dir_ = layout::CriuGateDir(::getpid());
  gate->socket_ = osutil::JoinPath(gate->dir_, layout::kCriuGateSocketName);
  gate->plugins_ = osutil::JoinPath(gate->dir_, layout::kCriuGatePluginsName);
  // A directory left by an earlier process with this id is stale.
  std::error_code ec;
  // Failure to remove is ignored through `ec`; MkdirAll below reports any real trouble.
  std::filesystem::remove_all(gate->dir_, ec);
  if (Error err = osutil::MkdirAll(gate->plugins_, 0700)) return err;
  if (::symlink(plugin.c_str(), osutil::JoinPath(gate->plugins_, layout::kCriuGatePluginName).c_str()) != 0) {
    return SysError("symlink", gate->plugins_);
  }
  auto path = LinkTmpfsTar(osutil::JoinPath(gate->dir_, layout::kCriuBinName), osutil::LookupIn(env, "PATH"));
  if (!path.ok()) return path.error();
  gate->path_entry_ = std::move(*path);
  // CRIU reads one plug-in directory: the one it would have read, linked in.
  const std::string host = osutil::LookupIn(env, "CRIU_LIBS_DIR");
  // An unset or empty CRIU_LIBS_DIR falls back to the default directory CRIU would read.
  if (Error err = LinkHostPlugins(host.empty() ? layout::kCriuDefaultPluginDir : host, gate->plugins_)) return err;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, hence ">=".
  if (gate->socket_.size() >= sizeof addr.sun_path) return Errorf("gate socket path too long: %s", gate->socket_);
  std::strcpy(addr.sun_path, gate->socket_.c_str());
  gate->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gate->listen_fd_ < 0) return SysError("socket", gate->socket_);
  if (::bind(gate->listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return SysError("bind", gate->socket_);
  }
  // A backlog of one: a single plug-in connection is expected.
  if (::listen(gate->listen_fd_, 1) != 0) return SysError("listen", gate->socket_);
  // Nothing ever reads this counter, so once Done writes it, it stays readable and every later
  // wait ends with kDone.
  gate->done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (gate->done_fd_ < 0) return SysError("eventfd", "");
  return gate;
}

FrozenGate::~FrozenGate() {
  if (conn_ >= 0) ::close(conn_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (done_fd_ >= 0) ::close(done_fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> FrozenGate::Env() const {
  std::vector<std::string> env = {"TAVIK_CRIU_GATE=" + socket_, "CRIU_LIBS_DIR=" + plugins_};
  if (!path_entry_.empty()) env.push_back(path_entry_);
  return env;
}

void FrozenGate::Done() {
  std::uint64_t one = 1;
  // A failed write is only logged; the waits are still bounded by the deadline.
  if (::write(done_fd_, &one, sizeof one) < 0) glog::Infof("gate done: %v", SysError("write", "eventfd"));
}

void FrozenGate::SetBounds(Clock::time_point deadline, int stop_fd) {
  deadline_ = deadline;
  stop_fd_ = stop_fd;
}

FrozenGate::Wait FrozenGate::WaitReadable(int fd) const {
  for (;;) {
    // Rounding up keeps a remainder under a millisecond from becoming a zero timeout; only a
    // deadline truly passed returns kDeadline. With the default max deadline each poll waits at
    // most INT_MAX ms and the loop repeats.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return Wait::kDeadline;
    pollfd fds[3] = {{fd, POLLIN, 0}, {done_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // With no stop descriptor, only the first two entries are passed to poll.
    int n = ::poll(fds, stop_fd_ >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // Any poll failure other than EINTR is treated like Done.
    if (n < 0) return Wait::kDone;
    // Checked in this order: a stop wins over readiness, and readiness over Done. revents also
    // carries hang-up, so a closed peer counts as ready and the read then sees 0.
    if (stop_fd_ >= 0 && fds[2].revents != 0) return Wait::kStopped;
    if (fds[0].revents != 0) return Wait::kReady;
    if (fds[1].revents != 0) return Wait::kDone;
  }
}

bool FrozenGate::Accept() {
  if (conn_ >= 0) return true;
  // accept_failed_ makes a failed or refused accept final for this gate.
  if (accept_failed_ || WaitReadable(listen_fd_) != Wait::kReady) return false;
  conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) {
    glog::Infof("gate accept err: %v", SysError("accept", socket_));
    accept_failed_ = true;
    return false;
  }
  // Only CRIU, which runs as this process's user, may hold the dump.
  ucred peer{};
  socklen_t len = sizeof peer;
  // If getsockopt fails, the connection is refused as well.
  if (::getsockopt(conn_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    glog::Infof("gate: refused a connection from uid %d", static_cast<long long>(peer.uid));
    ::close(conn_);
    conn_ = -1;
    accept_failed_ = true;
    return false;
  }
  return true;
}

// Bytes after the newline stay in pending_ for the next call. Text left without a final newline
// when the connection ends is never returned.
bool FrozenGate::NextLine(std::string &line) {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (WaitReadable(conn_) != Wait::kReady) return false;
    char buf[128];
    ssize_t n = ::read(conn_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool FrozenGate::WaitStopped() {
  // Once stopped, later calls return true without reading again.
  if (out_.stopped) return true;
  // After a release or a reported dump end nothing more can be stopped, so false.
  if (released_ || out_.dumped || !Accept()) return false;
  for (std::string line; NextLine(line);) {
    if (line == "stopped") {
      out_.stopped = true;
    } else if (line.rfind("dumped ", 0) == 0) {
      out_.dumped = true;
      out_.dumped_at = Clock::now();
      // The result is the number after the 7 bytes of "dumped ".
      out_.dump_result = std::atoi(line.c_str() + 7);
      // A complete dump that never reported its stopped tasks still holds
      // them here.
      out_.stopped = out_.dump_result == 0;
    } else {
      // Unknown lines are skipped and the next one is read.
      continue;
    }
    if (out_.stopped) out_.stopped_at = Clock::now();
    // "stopped" yields true; a "dumped N" line yields true only when N is 0.
    return out_.stopped;
  }
  return false;
}

void FrozenGate::Release() {
  if (released_) return;
  released_ = true;
  // When the dump's end has not been read yet, lines are read until it is, other lines skipped,
  // within the same bounds. Accept connects here if WaitStopped never did.
  if (!out_.dumped && Accept()) {
    for (std::string line; NextLine(line);) {
      if (line.rfind("dumped ", 0) == 0) {
        out_.dumped = true;
        out_.dumped_at = Clock::now();
        out_.dump_result = std::atoi(line.c_str() + 7);
        break;
      }
    }
  }
  // Closing lets CRIU go on: the tasks run again.
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  // Set even when no connection was made, so it always marks when the tasks could run again.
  out_.released_at = Clock::now();
}

}  // namespace tavik::shim
