// CRIU's lazy-pages server for one restore. With it, CRIU restores the
// processes without their anonymous memory and they run at once; the server
// hands each page in from the image when it is first touched
// (userfaultfd) and pushes the rest in the background, ending by itself once
// every page is in place.
//
// The agent owns it: it runs in a process group of its own, listens on
// CRIU's socket in the restore's work path (where runc's CRIU looks for it),
// and is killed with its group on every way out of a restore that did not
// succeed. Only a restore that succeeded releases it, to finish its transfer
// after the agent has gone; the shim, the subreaper above the agent, reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::runtime {

// How long the server may take to listen: it reads only the process tree
// and the page maps before it does.
inline constexpr std::chrono::seconds kLazyPagesReadyWithin{30};

class LazyPagesServer {
 public:
  // Starts "criu lazy-pages" (CRIU from PATH, as runc finds it) for
  // `image_dir`, with `work_dir` as its work directory, and waits until it
  // listens, at most until `deadline`. Its log is work_dir/lazy-pages.log.
  // Fails, with nothing left running, when it ends or does not listen in
  // time.
  static Result<std::unique_ptr<LazyPagesServer>> Start(const std::string &image_dir, const std::string &work_dir,
                                                        const std::vector<std::string> &env,
                                                        std::chrono::steady_clock::time_point deadline);

  LazyPagesServer(const LazyPagesServer &) = delete;
  LazyPagesServer &operator=(const LazyPagesServer &) = delete;
  // Unless released, kills the server's group and reaps the server.
  ~LazyPagesServer();

  // The restore succeeded: the server stays to deliver the remaining pages.
  void Release() { released_ = true; }
  pid_t pid() const { return pid_; }

 private:
  explicit LazyPagesServer(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  bool released_ = false;
};

}  // namespace tavik::runtime
