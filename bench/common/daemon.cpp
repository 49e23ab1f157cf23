/*
 * Starts the daemon from a build tree and talks to it over its Unix socket with hand-built
 * HTTP/1.1 requests. StartDaemon forks it with the agent's directory first on PATH and polls Post
 * until an answer comes back; the Daemon object holds the child's pid and signals and reaps it
 * when destroyed, so it must outlive every request sent to it.
 */
#include "bench/common/daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "tests/support/logged_process.h"

namespace tavik::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kSocket = layout::kSocketPath;

}  // namespace

Result<std::string> Post(const std::string &path, const std::string &form) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  osutil::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return SysError("socket", kSocket);
  const int fd = socket.get();
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return SysError("connect", kSocket);
  // Connection: close makes the daemon end the stream after one answer, which is what lets the
  // read loop below stop at end of file.
  std::string request = "POST " + path +
                        " HTTP/1.1\r\nHost: tavik\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form;
  // write may take only part of the request, so the loop resends from the first unsent byte until
  // all of it is out; a zero or failed write ends with an error.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) return SysError("write", kSocket);
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  // Only the header block is cut off; the status line is not checked, so an error answer still
  // comes back as a successful body.
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return Errorf("no HTTP response: %q", response);
  return response.substr(body + 4);
}

Error StartDaemon(Daemon &daemon, const std::string &build, const std::string &log) {
  std::string program = build + "/cmd/tavik/tavik";
  std::vector<std::string> env = osutil::Environ();
  env.push_back("PATH=" + build + "/cmd/tavik-agent:" + osutil::Getenv("PATH"));
  daemon.pid = testing::StartLogged({program, "-disable-checkpoint=false"}, env, log);
  if (daemon.pid < 0) return SysError("fork", program);
  auto deadline = Clock::now() + std::chrono::seconds(15);
  // Any reply with a header block counts as serving, even a refusal of the empty form at "/"; only
  // a failed connect or a malformed reply keeps the loop waiting, in 50 ms steps.
  while (!Post("/", "").ok()) {
    if (Clock::now() > deadline) return Errorf("daemon not serving within 15 s, see %s", log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

Daemon::~Daemon() {
  // Only the child this benchmark forked.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace tavik::bench
