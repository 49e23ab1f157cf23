// The single-instance lock and the files removed at an orderly end.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::daemon {

class daemonize {
 public:
  // No lock yet; the socket path is the only managed file (NewDaemonize).
  daemonize();
  ~daemonize();
  daemonize(const daemonize &) = delete;
  daemonize &operator=(const daemonize &) = delete;

  // Opens and locks the pid file and writes this process's id into it.
  // (false, no error) when another process holds the lock.
  std::pair<bool, Error> acquireLock();

  // Removes the managed files, unlocks and closes the pid file and removes
  // it; returns the failures joined, never stops early.
  Error cleanall();

 private:
  int lock_ = -1;  // the locked pid file, -1 when not held
  std::vector<std::string> managerFiles_;
};

}  // namespace tavik::daemon
