/*
 * Keeps a single daemon instance alive by taking an exclusive flock on the pid file and writing
 * its pid there, and removes the managed files at an orderly end. acquireLock opens, locks,
 * truncates and writes, and stores the descriptor in lock_ only after every step succeeded; on any
 * failure it closes the descriptor. cleanall unlinks the managed files and only logs those
 * failures. It then unlocks and closes lock_ and unlinks the pid file, joining the close and
 * unlink errors. The destructor closes a descriptor that is still held.
 */
#include "pkg/daemon/daemonize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/daemon/settings.h"
#include "pkg/glog/glog.h"

namespace tavik::daemon {
namespace {

// For example, a close failure followed by an unlink failure gives "close..., append err:
// remove...".
Error Join(const Error &so_far, const Error &next) {
  if (!so_far) return next;
  return Errorf("%v, append err: %v", so_far, next);
}

void CloseLogged(int fd) {
  // A failed close is only logged, so the caller's own error is what gets returned.
  if (::close(fd) != 0) glog::Infof("warn: close lock file, err: %v", SysError("close", kPidFile, errno));
}

}  // namespace

daemonize::daemonize() : managerFiles_{kSocketPath} {}

daemonize::~daemonize() {
  if (lock_ >= 0) ::close(lock_);
}

std::pair<bool, Error> daemonize::acquireLock() {
  // Close-on-exec, so that no child ever holds the lock.
  int fd = ::open(kPidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0750);
  if (fd < 0) return {false, SysError("open", kPidFile, errno)};
  // LOCK_NB makes a running instance show up at once as EWOULDBLOCK instead of blocking; errno is
  // saved because the close that follows may change it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    CloseLogged(fd);
    if (saved == EWOULDBLOCK) return {false, {}};
    return {false, SysError(saved)};
  }
  // The pid alone, no line end; a longer number left by a predecessor must
  // not survive, hence the truncation.
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0) {
    Error err = SysError("truncate", kPidFile, errno);
    CloseLogged(fd);
    return {false, err};
  }
  // A short write can leave errno at 0, so EIO is put in its place.
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Error err = SysError("write", kPidFile, errno == 0 ? EIO : errno);
    CloseLogged(fd);
    return {false, err};
  }
  lock_ = fd;
  return {true, {}};
}

Error daemonize::cleanall() {
  Error result;
  for (const auto &path : managerFiles_) {
    if (::unlink(path.c_str()) != 0) {
      glog::Infof("warn: remove file: %s, err: %v, ignore error, please check it", path,
                  SysError("remove", path, errno));
    }
  }
  if (lock_ >= 0) {
    if (::flock(lock_, LOCK_UN) != 0) {
      glog::Infof("unlock file, ignore err: %v, wait auto unlock by process exit", NewError(ErrnoText(errno)));
    }
    if (::close(lock_) != 0) result = Join(result, SysError("close", kPidFile, errno));
    // Resetting lock_ to -1 keeps the destructor from closing the descriptor a second time.
    lock_ = -1;
  }
  // The pid file is unlinked even when this instance never held the lock.
  if (::unlink(kPidFile) != 0) result = Join(result, SysError("remove", kPidFile, errno));
  return result;
}

}  // namespace tavik::daemon
