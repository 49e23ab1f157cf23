// Fixture for tests that run the real daemon inside the private mount
// namespace of an ISOLATED test: fresh tmpfs over /var/run/tavik and
// /var/lib/tavik, a fake tavik-agent first on PATH, the daemon's output in
// a file, and a small HTTP/1.1 client for the daemon's Unix socket. Every
// wait has a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::testing {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string Header(const std::string &name) const;  // first value, case-insensitive name
};

// One client connection to a Unix socket; requests on it are keep-alive.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(HttpConnection &&other) noexcept;
  HttpConnection &operator=(HttpConnection &&other) noexcept;
  HttpConnection(const HttpConnection &) = delete;

  Error Connect(const std::string &path);
  // Sends a request and reads the response; a HEAD response has no body.
  Result<HttpResponse> Request(const std::string &method, const std::string &target, const std::string &body = "",
                               const std::string &content_type = "",
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // True when the peer has closed the connection.
  bool PeerClosed(std::chrono::milliseconds wait);
  void Close();

 private:
  Error SendAll(const std::string &data, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;  // bytes read beyond the last response
};

// One request on a new connection.
Result<HttpResponse> HttpRequest(const std::string &method, const std::string &target, const std::string &body = "",
                                 const std::string &content_type = "");

class DaemonFixture {
 public:
  static constexpr const char *kSocket = "/var/run/tavik/tavik.sock";
  static constexpr const char *kPidFile = "/var/run/tavik/tavik.pid";

  // Mounts the tmpfs, makes a scratch directory with bin/ first on PATH.
  Error SetUp();
  // Kills every daemon still running, then every orphan that came to this
  // process, reaps them and unmounts.
  void TearDown();

  // Starts the daemon with `args` and the test's environment plus `env`;
  // standard output and error go to one file.
  pid_t Start(const std::vector<std::string> &args, const std::vector<std::string> &env = {}, mode_t umask_value = 022);
  // The exit status, or nothing when it did not end in time (then killed).
  std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout = 10s);
  std::string Output(pid_t pid) const;
  bool WaitForOutput(pid_t pid, const std::string &text, std::chrono::milliseconds timeout = 10s) const;
  // Waits until the socket accepts connections.
  bool WaitForSocket(std::chrono::milliseconds timeout = 10s) const;

  // Writes the fake agent: records "args|TAVIK_CHECKPOINT_PATH" in Calls()
  // and then runs `body`.
  void WriteAgent(const std::string &body) const;
  std::vector<std::string> Calls() const;

  const std::string &scratch() const { return scratch_; }

 private:
  std::string scratch_;
  std::vector<pid_t> started_;
};

// Open descriptors and threads of a process.
int CountEntries(const std::string &dir);
int FdCount(pid_t pid);
int ThreadCount(pid_t pid);
std::string ReadFile(const std::string &path);

}  // namespace tavik::testing
