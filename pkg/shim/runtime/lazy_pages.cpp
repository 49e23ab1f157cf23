#include "pkg/shim/runtime/lazy_pages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/process/spawn.h"

namespace tavik::runtime {
namespace {

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::unique_ptr<LazyPagesServer>> LazyPagesServer::Start(const std::string &image_dir,
                                                                const std::string &work_dir,
                                                                const std::vector<std::string> &env,
                                                                std::chrono::steady_clock::time_point deadline) {
  auto criu = osutil::LookPath("criu");
  if (!criu.ok()) return criu.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", "lazy-pages status");
  osutil::UniqueFd ready(fds[0]), ready_w(fds[1]);
  const std::string log = osutil::JoinPath(work_dir, layout::kLazyPagesLogName);
  // CRIU writes one byte to its status descriptor once its socket listens:
  // from then on a restore that connects finds it.
  const std::vector<std::string> argv{
      "criu", "lazy-pages", "--images-dir", image_dir, "--work-dir", work_dir, "--log-file", log, "--status-fd", "3",
  };
  process::SpawnOptions options;
  options.output = process::Output::kNull;
  // Its own group: the shim's streams, the agent's group and whatever the
  // agent holds open stay out of a process that outlives the agent.
  options.new_group = true;
  options.fd3 = ready_w.get();
  auto pid = process::Spawn(*criu, argv, env, options);
  if (!pid.ok()) return pid.error();
  ready_w.reset();
  glog::Infof("criu lazy-pages started (pid %d) for %s, socket %s, log %s", static_cast<int>(*pid), image_dir,
              osutil::JoinPath(work_dir, layout::kLazyPagesSocketName), log);
  std::unique_ptr<LazyPagesServer> server(new LazyPagesServer(*pid));

  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kLazyPagesReadyWithin);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // The destructor takes it down.
      return Errorf("criu lazy-pages did not listen in time, see %s", log);
    }
    pollfd p{ready.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) return SysError("poll", "lazy-pages status");
    if (rc <= 0) continue;
    char byte = 0;
    ssize_t n = ::read(ready.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) return server;
    // The status pipe closed without a byte: the server ended (or closed it
    // and will). It is taken down and reaped either way.
    server.reset();
    return Errorf("criu lazy-pages ended before it listened, see %s", log);
  }
}

LazyPagesServer::~LazyPagesServer() {
  if (released_ || pid_ <= 0) return;
  // pid_ is our own child, not yet reaped (only this object waits for it),
  // and leads its own group since its start: the group holds nothing else.
  ::kill(-pid_, SIGKILL);
  int status = Reap(pid_);
  glog::Infof("criu lazy-pages (pid %d) taken down: %v", static_cast<int>(pid_), process::WaitError(status));
}

}  // namespace tavik::runtime
