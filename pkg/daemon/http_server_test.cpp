// The HTTP service's limits on connections, with small time-outs: a server
// of its own per case on a socket in a scratch directory.
#include "pkg/daemon/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/client/client.h"
#include "pkg/osutil/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace tavik::daemon {
namespace {

using namespace std::chrono_literals;
using osutil::UniqueFd;

// Starts a server that lives as long as the test program.
std::string Serve(const testing::TempDir &dir, const std::string &name, HttpLimits limits) {
  std::string path = dir.path() + "/" + name;
  Result<int> fd = ListenUnix(path);
  if (!fd.ok()) return "";
  // The server runs until the program ends: nobody is left to read its error.
  std::thread([fd = *fd, limits] { (void)ServeHttp(fd, limits); }).detach();
  return path;
}

UniqueFd Connect(const std::string &path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

void Send(const UniqueFd &fd, const std::string &data) {
  ASSERT_EQ(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything the server sends until it closes the connection or `wait`
// passes without a byte; `closed` tells which.
std::string Receive(const UniqueFd &fd, std::chrono::milliseconds wait, bool *closed) {
  std::string out;
  *closed = false;
  for (;;) {
    struct pollfd p {
      fd.get(), POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // One response at a time: stop at the end of the greeting's body.
    if (out.find("This is tavik.\n") != std::string::npos) return out;
  }
}

bool ClosedByServer(const UniqueFd &fd, std::chrono::milliseconds wait = 20s) {
  bool closed = false;
  Receive(fd, wait, &closed);
  return closed;
}

const std::string kGreetingRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A connection that sends nothing, one that stops inside a header or a
// body, and one left idle after an answer are all closed by the server.
TEST(HttpLimitsTest, StalledConnectionsAreClosed) {
  testing::TempDir dir;
  std::string path = Serve(dir, "s", HttpLimits{200ms, 200ms, 64});
  ASSERT_FALSE(path.empty());
  const std::pair<const char *, std::string> cases[] = {
      {"nothing sent", ""},
      {"header cut short", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"header trickled", "G"},
      {"body cut short", "POST /checkpoint HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\ncontainer_id="},
  };
  for (const auto &[what, data] : cases) {
    SCOPED_TRACE(what);
    UniqueFd fd = Connect(path);
    ASSERT_TRUE(fd);
    if (!data.empty()) Send(fd, data);
    EXPECT_TRUE(ClosedByServer(fd));
  }
  UniqueFd fd = Connect(path);
  ASSERT_TRUE(fd);
  Send(fd, kGreetingRequest);
  bool closed = false;
  EXPECT_NE(Receive(fd, 20s, &closed).find("This is tavik.\n"), std::string::npos);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(ClosedByServer(fd)) << "idle after the answer";
}

// At the cap the oldest idle connection makes room, so a new request is
// answered however many idle clients there are; when every place holds a
// request in progress, a new connection is refused.
TEST(HttpLimitsTest, CapClosesTheOldestIdleConnectionFirst) {
  testing::TempDir dir;
  std::string path = Serve(dir, "s", HttpLimits{60s, 60s, 4});
  ASSERT_FALSE(path.empty());
  // Accepted in the order of their connects.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(path));
    ASSERT_TRUE(idle.back());
  }
  std::vector<UniqueFd> served;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueFd fresh = Connect(path);
    ASSERT_TRUE(fresh);
    Send(fresh, kGreetingRequest);
    bool closed = false;
    EXPECT_NE(Receive(fresh, 20s, &closed).find("This is tavik.\n"), std::string::npos);
    EXPECT_TRUE(ClosedByServer(idle[round])) << "the oldest idle one went";
    EXPECT_FALSE(ClosedByServer(idle[round + 1], 100ms)) << "the others stay";
    served.push_back(std::move(fresh));  // idle now, and the newest
  }

  // Every place busy with a request that is not finished: no idle one to
  // close, so the new connection is closed unanswered.
  std::vector<UniqueFd> busy;
  idle.clear();
  served.clear();
  for (int i = 0; i < 4; ++i) {
    // The closed ones may still hold their places for a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
      UniqueFd fd = Connect(path);
      ASSERT_TRUE(fd);
      Send(fd, "GET / HTTP/1.1\r\n");
      if (!ClosedByServer(fd, 100ms)) {
        busy.push_back(std::move(fd));
        break;
      }
    }
  }
  ASSERT_EQ(busy.size(), 4u);
  UniqueFd extra = Connect(path);
  ASSERT_TRUE(extra);
  bool closed = false;
  EXPECT_EQ(Receive(extra, 20s, &closed), "");
  EXPECT_TRUE(closed);
  for (auto &fd : busy) EXPECT_FALSE(ClosedByServer(fd, 50ms)) << "requests in progress are not cut off";
}

// Exactly `n` bytes, or what came before the server closed or stopped
// sending.
std::string ReceiveBytes(const UniqueFd &fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    struct pollfd p {
      fd.get(), POLLIN, 0
    };
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The bytes of each kind of answer, headers in their order, and whether the
// connection goes on: HTTP/1.0 answered in kind, keep-alive both ways, a
// HEAD that names the length but sends no body, the interim answer to
// "Expect: 100-continue", and a request that cannot be parsed.
TEST(HttpWireTest, AnswersKeepTheirBytes) {
  testing::TempDir dir;
  std::string path = Serve(dir, "s", HttpLimits{});
  ASSERT_FALSE(path.empty());
  const std::string kDate = "Www, DD Mmm YYYY HH:MM:SS GMT";
  const std::string ok11 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + kDate + "\r\nContent-Length: 15\r\n";
  const std::string ok10 = "HTTP/1.0" + ok11.substr(8);
  const std::string greeting = "\r\nThis is tavik.\n";
  struct Case {
    const char *name;
    std::string request;
    std::string want;
    // Sent after the answer on a connection that goes on; the greeting
    // must follow as the very next bytes.
    std::string then;
  };
  const Case cases[] = {
      {"HTTP/1.1", kGreetingRequest, ok11 + greeting, kGreetingRequest},
      {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       ok11 + "Connection: close\r\n" + greeting, ""},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ok10 + greeting, ""},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       ok10 + "Connection: keep-alive\r\n" + greeting, kGreetingRequest},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", ok11 + "\r\n", kGreetingRequest},
      {"100-continue", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n", "a=b"},
      {"unparsable", "GET / HTTP/1.1\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request",
       ""},
  };
  const std::regex date("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = Connect(path);
    ASSERT_TRUE(fd);
    Send(fd, c.request);
    std::string got = ReceiveBytes(fd, c.want.size());
    if (auto at = got.find("\r\nDate: "); at != std::string::npos && got.size() >= at + 8 + kDate.size()) {
      EXPECT_TRUE(std::regex_match(got.substr(at + 8, kDate.size()), date)) << got;
      got.replace(at + 8, kDate.size(), kDate);
    }
    EXPECT_EQ(got, c.want);
    if (c.then.empty()) {
      EXPECT_TRUE(ClosedByServer(fd));
      continue;
    }
    Send(fd, c.then);
    bool closed = false;
    std::string next = Receive(fd, 20s, &closed);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    EXPECT_NE(next.find(greeting), std::string::npos) << next;
    EXPECT_FALSE(closed);
  }
}

TEST(HttpLimitsTest, CapFitsTheDescriptorLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::size_t cap = ConnectionCap(1024);
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::size_t small = ConnectionCap(1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(cap, 236u);
  EXPECT_EQ(small, 50u);
  EXPECT_EQ(ConnectionCap(10), 10u);
}

// The operators' endpoints beside "/checkpoint", and the JSON answer for a
// client that asks for it; the same refusal stays one line for the others.
TEST(HttpWireTest, OperatorEndpointsAndJsonAnswers) {
  testing::TempDir dir;
  const std::string path = Serve(dir, "ops.sock", HttpLimits{});
  ASSERT_FALSE(path.empty());
  struct Case {
    client::Request request;
    std::string content_type;
    std::string body;
  };
  client::Request json_refusal{"POST", "/checkpoint", {{"container_id", "a b"}}, "application/json"};
  client::Request text_refusal{"POST", "/checkpoint", {{"container_id", "a b"}}, ""};
  client::Request bad_ns{"POST", "/checkpoint", {{"container_id", "c"}, {"location", "/x"}, {"namespace", "a/b"}}, ""};
  const Case cases[] = {
      {{"GET", "/healthz", {}, ""}, "text/plain; charset=utf-8", "ok\n"},
      {{"GET", "/jobs", {}, ""}, "application/json", "[]\n"},
      {json_refusal, "application/json",
       R"({"cause":"invalid container id: 'a b'","outcome":"refused"})"
       "\n"},
      {text_refusal, "text/plain; charset=utf-8", "invalid container id: 'a b'\n"},
      {bad_ns, "text/plain; charset=utf-8", "invalid namespace: 'a/b'\n"},
      {{"GET", "/healthz/", {}, ""}, "text/plain; charset=utf-8", "This is tavik.\n"},
  };
  for (const Case &c : cases) {
    Result<client::Response> r = client::Send(path, c.request);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << c.request.path;
    EXPECT_EQ(r->content_type, c.content_type) << c.request.path;
    EXPECT_EQ(r->body, c.body) << c.request.path;
  }
  Result<client::Response> metrics = client::Send(path, {"GET", "/metrics", {}, ""});
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("# TYPE tavik_checkpoint_duration_seconds histogram\n"), std::string::npos);
}

}  // namespace
}  // namespace tavik::daemon
