// Hostile requests to the real daemon, in a private mount namespace
// (ISOLATED): control characters, NUL bytes and very long values in the
// fields, thousands of fields, huge and slow bodies. Each bad request is
// refused with one clear line, no agent is started for it, nothing is
// created, and the daemon goes on serving everyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/daemon/form.h"
#include "tests/integration/daemon/daemon_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char *kForm = "application/x-www-form-urlencoded";

// A raw client connection, for requests the ordinary client will not send.
int RawConnect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", DaemonFixture::kSocket);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line: a single line feed, at the end, and no other control
// character (C0, DEL, C1, the Unicode line separators).
bool PrintableLines(const std::string &text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) return false;
  }
  return true;
}
bool OneLine(const std::string &text) {
  return !text.empty() && text.find('\n') == text.size() - 1 && PrintableLines(text);
}

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class HostileHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture_.SetUp());
    fixture_.WriteAgent("exit 0");
    pid_ = fixture_.Start({"-disable-checkpoint=false"});
    ASSERT_TRUE(fixture_.WaitForSocket());
  }
  void TearDown() override { fixture_.TearDown(); }

  std::string Post(const std::string &body) {
    auto resp = HttpRequest("POST", "/checkpoint", body, kForm);
    return resp.ok() ? resp->body : "ERROR " + resp.error().message();
  }

  DaemonFixture fixture_;
  pid_t pid_ = -1;
};

TEST_F(HostileHttpTest, BadFieldsAreRefusedAndStartNothing) {
  const std::string long_value(100000, 'a');
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"container_id=c%0A1&location=x", "invalid container id: 'c\\n1'\n"},
      {"container_id=c%001&location=x", "invalid container id: 'c\\x001'\n"},
      {"container_id=c%7F&location=x", "invalid container id: 'c\\x7f'\n"},
      {"container_id=%1B%5B2J%0D%5Btavik%5D+forged&location=x", "invalid container id: '\\x1b[2J\\r[tavik] forged'\n"},
      {"container_id=" + long_value + "&location=x", "invalid container id: '" + long_value + "'\n"},
      {"container_id=c1&location=a%00b", "invalid location: invalid character in location: \"a\\x00b\"\n"},
      {"container_id=c1&location=%2Ftmp%2Fa%00%2F..%2F..%2Fetc",
       "invalid location: invalid character in location: \"/tmp/a\\x00/../../etc\"\n"},
      {"container_id=c1&location=a%0Ab", "invalid location: invalid character in location: \"a\\nb\"\n"},
      {"container_id=c1&location=..%2F..%2Fetc", "invalid location: invalid relative path: ../../etc\n"},
      {"container_id=c1&location=..%2F%C2%85", "invalid location: invalid relative path: ../\\u0085\n"},
      {"container_id=c1&location=x&timeout=1%00", "invalid timeout: 1\\x00, require int[intmin-intmax]\n"},
      {"container_id=c1&location=x&timeout=1%0A2", "invalid timeout: 1\\n2, require int[intmin-intmax]\n"},
      {"container_id=c1&location=x&timeout=" + std::string(5000, '9'),
       "invalid timeout: " + std::string(5000, '9') + ", require int[intmin-intmax]\n"},
      {"container_id=c1&location=x%zz", "Invalid http request\n"},
  };
  const auto before = Entries("/var/lib/tavik");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::string answer = Post(c.body);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(OneLine(answer)) << answer.substr(0, 200);
  }
  // The daemon's log got one line per refusal too, nothing raw.
  EXPECT_TRUE(PrintableLines(fixture_.Output(pid_))) << fixture_.Output(pid_);
  // A location too long for the file system is refused by the file system.
  std::string answer = Post("container_id=c1&location=" + long_value);
  EXPECT_NE(answer.find("file name too long"), std::string::npos) << answer.substr(0, 200);
  EXPECT_TRUE(fixture_.Calls().empty());
  EXPECT_EQ(Entries("/var/lib/tavik"), before);
  EXPECT_EQ(Post("container_id=c1&location=fine"), "checkpoint: c1 into /var/lib/tavik/fine, return: <nil>\n");
  // A location may hold any byte but the C0 controls; the answer names it
  // escaped.
  EXPECT_EQ(Post("container_id=c1&location=a%C2%85b"), "checkpoint: c1 into /var/lib/tavik/a\\u0085b, return: <nil>\n");
  EXPECT_TRUE(
      fs::is_directory("/var/lib/tavik/a\xc2\x85"
                       "b"));
  EXPECT_TRUE(PrintableLines(fixture_.Output(pid_))) << fixture_.Output(pid_);
}

TEST_F(HostileHttpTest, ThousandsOfFieldsAndLongTargets) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "f" + std::to_string(i) + "=v&";
  body += "container_id=many1&location=many";
  EXPECT_EQ(Post(body), "checkpoint: many1 into /var/lib/tavik/many, return: <nil>\n");
  // The same number of fields in the query of a long request target.
  std::string query;
  for (int i = 0; i < 20000; ++i) query += "q" + std::to_string(i) + "=&";
  auto resp = HttpRequest("GET", "/checkpoint?" + query + "container_id=many2&location=many2");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "checkpoint: many2 into /var/lib/tavik/many2, return: <nil>\n");
  // A header over the daemon's limit is a bad request, not a crash.
  resp = HttpRequest("GET", "/checkpoint?" + std::string(2u << 20, 'a'));
  EXPECT_TRUE(!resp.ok() || resp->status == 400 || resp->status == 431) << resp->status;
  EXPECT_EQ(HttpRequest("GET", "/")->body, "This is tavik.\n");
}

TEST_F(HostileHttpTest, HugeAndSlowBodiesHoldNobodyElseUp) {
  const int base_fds = FdCount(pid_);
  // A huge declared body: answered without reading it, connection closed.
  int huge = RawConnect();
  ASSERT_GE(huge, 0);
  ASSERT_TRUE(SendAll(huge, "POST /checkpoint HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
                                "\r\nContent-Length: 1099511627776\r\n\r\ncontainer_id=h1&location=h1"));
  char buf[4096];
  std::string got;
  for (ssize_t n; (n = ::recv(huge, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("\r\n\r\nInvalid http request\n"), std::string::npos) << got;
  ::close(huge);

  // Slow bodies: a byte now and then, on 20 connections at once, while
  // others are served at once.
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /checkpoint HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
                                "\r\nContent-Length: 100\r\n\r\ncontainer_id="));
    slow.push_back(fd);
  }
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) SendAll(fd, "s");
    // An answer at all shows it: a server held up by the slow bodies would
    // answer only once they are complete, which they never are.
    auto resp =
        HttpRequest("POST", "/checkpoint",
                    "container_id=quick" + std::to_string(round) + "&location=q" + std::to_string(round), kForm);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, "checkpoint: quick" + std::to_string(round) + " into /var/lib/tavik/q" +
                              std::to_string(round) + ", return: <nil>\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Clients that give up free everything they held.
  for (int fd : slow) ::close(fd);
  int fds = -1;
  for (int i = 0; i < 100 && (fds = FdCount(pid_)) > base_fds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At most what it had before: the readiness probe's connection may still
  // have been open when the first count was taken.
  EXPECT_LE(fds, base_fds);
  EXPECT_EQ(HttpRequest("GET", "/")->body, "This is tavik.\n");
}

}  // namespace
}  // namespace tavik::testing
