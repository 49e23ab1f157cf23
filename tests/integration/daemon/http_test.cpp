// The real daemon's HTTP service with real clients (curl and a small
// client of our own), in a private mount namespace (ISOLATED).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/daemon/daemon_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fake agent's behaviour is chosen by the container id's prefix. A
// slow one holds its job until the test creates release-<id> in the
// scratch directory (the agent lives in its bin/).
constexpr const char *kAgent = R"(case "$1" in checkpoint) id=$4 ;; resume) id=$2 ;; esac
case "$id:$1" in
  slow*:checkpoint) while [ ! -e "${0%/bin/*}/release-$id" ]; do sleep 0.02; done; touch "$3/done" ;;
  hang*:checkpoint) exec sleep 600 ;;
  hang*:resume) echo "container not paused"; exit 1 ;;
  fail*:checkpoint) exit 1 ;;
esac
exit 0)";

class HttpTest : public ::testing::Test {
 protected:
  // One daemon serves every test in the suite, so token state and the calls file carry over from
  // test to test, and each test must release the slow agents it starts.
  static void SetUpTestSuite() {
    fixture_ = new DaemonFixture;
    ASSERT_FALSE(fixture_->SetUp());
    fixture_->WriteAgent(kAgent);
    // "-disable-checkpoint=false" turns on the checkpoint HTTP service that the tests below
    // exercise.
    pid_ = fixture_->Start({"-disable-checkpoint=false"});
    ASSERT_TRUE(fixture_->WaitForSocket());
  }
  static void TearDownTestSuite() {
    fixture_->TearDown();
    delete fixture_;
  }

  // curl's output (body, then the status code after a line feed).
  static std::string Curl(const std::string &args) {
    // -w adds a line feed and the status code after the body, so a greeting comes back as "This is
    // tavik.\n\n200". 2>&1 puts curl's own errors into the compared text as well.
    std::string cmd = "curl -s --max-time 30 --unix-socket " + std::string(DaemonFixture::kSocket) +
                      " -w '\\n%{http_code}' " + args + " 2>&1";
    // The command goes through a shell, so callers wrap URLs with '&' or ';' in single quotes.
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // Lets the slow agent of `id` finish.
  static void Release(const std::string &id) { std::ofstream(fixture_->scratch() + "/release-" + id); }

  static bool WaitForFile(const std::string &path) {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (fs::exists(path)) return true;
    }
    return false;
  }

  static std::string Get(const std::string &target) {
    auto resp = HttpRequest("GET", target);
    // A failed request becomes its message prefixed by "ERROR", so it shows up in the mismatch of
    // the caller's EXPECT_EQ.
    return resp.ok() ? resp->body : "ERROR " + resp.error().message();
  }

  static DaemonFixture *fixture_;
  static pid_t pid_;
};

DaemonFixture *HttpTest::fixture_ = nullptr;
pid_t HttpTest::pid_ = -1;

TEST_F(HttpTest, GreetingForEveryOtherPath) {
  for (const char *method : {"GET", "POST", "DELETE", "PUT"}) {
    // Four methods times five targets gives 20 requests. Each target differs from "/checkpoint" by
    // a trailing slash, letter case, path or a doubled slash, and all of them get the greeting.
    for (const char *target : {"/", "/checkpoint/", "/Checkpoint", "/foo?container_id=c1", "//checkpoint"}) {
      auto resp = HttpRequest(method, target);
      ASSERT_TRUE(resp.ok()) << method << " " << target << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "This is tavik.\n") << method << " " << target;
      EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(Curl("http://localhost/anything"), "This is tavik.\n\n200");
}

TEST_F(HttpTest, ResponseLinesWithCurl) {
  // "//" and "/./" and the trailing slash are expected to be normalized away, giving scratch/c/d
  // in the answer.
  std::string abs = fixture_->scratch() + "//c/./d/";
  // A 76-character id is accepted and a 77-character one refused, which pins the length limit.
  std::string id76(76, 'a'), id77(77, 'a');
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"container_id=a;b", "Invalid http request\n"},
      {"container_id=%zz", "Invalid http request\n"},
      {"", "invalid container id: ''\n"},
      {"container_id=" + id77 + "&location=x", "invalid container id: '" + id77 + "'\n"},
      {"container_id=-ab&location=x", "invalid container id: '-ab'\n"},
      {"container_id=ab-&location=x", "invalid container id: 'ab-'\n"},
      {"container_id=a..b&location=x", "invalid container id: 'a..b'\n"},
      {"container_id=a%20b&location=x", "invalid container id: 'a b'\n"},
      {"container_id=c1", "invalid location: empty location\n"},
      {"container_id=c1&location=../x", "invalid location: invalid relative path: ../x\n"},
      {"container_id=c1&location=../tavik2/x", "invalid location: invalid relative path: ../tavik2/x\n"},
      {"container_id=c1&location=x&timeout=abc", "invalid timeout: abc, require int[intmin-intmax]\n"},
      {"container_id=c1&location=.",
       "checkpoint: c1 into /var/lib/tavik, return: location '/var/lib/tavik' already exists\n"},
      {"container_id=" + id76 + "&location=l76", "checkpoint: " + id76 + " into /var/lib/tavik/l76, return: <nil>\n"},
      {"container_id=a.b-c_d&location=ckpt/1", "checkpoint: a.b-c_d into /var/lib/tavik/ckpt/1, return: <nil>\n"},
      {"container_id=c2&location=" + abs, "checkpoint: c2 into " + fixture_->scratch() + "/c/d, return: <nil>\n"},
      {"container_id=c3&location=t7&timeout=-7", "checkpoint: c3 into /var/lib/tavik/t7, return: <nil>\n"},
      {"container_id=fail1&location=f1", "checkpoint: fail1 into /var/lib/tavik/f1, return: exit status 1\n"},
      {"container_id=hang1&location=h1&timeout=1",
       "checkpoint: hang1 into /var/lib/tavik/h1, return: checkpoint timeout\n"},
  };
  for (const auto &c : cases) {
    // Each case is a separate curl call, so they run in the listed order on new connections.
    EXPECT_EQ(Curl("'http://localhost/checkpoint?" + c.query + "'"), c.body + "\n200") << c.query;
  }
  // The agent was asked for the jobs that passed validation only.
  int checkpoints = 0;
  for (const auto &call : fixture_->Calls()) checkpoints += call.rfind("checkpoint ", 0) == 0;
  // Six cases reach the agent (l76, ckpt/1, c2, c3, fail1, hang1). The check is >= because earlier
  // tests on the shared daemon also add checkpoint lines.
  EXPECT_GE(checkpoints, 6);
  EXPECT_NE(std::find(fixture_->Calls().begin(), fixture_->Calls().end(), "resume hang1|/var/lib/tavik/h1"),
            fixture_->Calls().end());
}

TEST_F(HttpTest, FormBodiesAndTheirLimit) {
  // Body values come before the query's.
  EXPECT_EQ(Curl("-d 'container_id=p1&location=post1' 'http://localhost/checkpoint?container_id=q1'"),
            "checkpoint: p1 into /var/lib/tavik/post1, return: <nil>\n\n200");
  // A ';' separator in a form body is refused just as it is in a query.
  EXPECT_EQ(Curl("-d 'container_id=p2;location=x' http://localhost/checkpoint"), "Invalid http request\n\n200");

  std::string big = fixture_->scratch() + "/big";
  std::string fields = "container_id=p3&location=post3&pad=";
  // The body is exactly 10 << 20 = 10485760 bytes and is accepted; the byte appended below makes
  // it 10485761, which is refused.
  std::ofstream(big) << fields << std::string((10u << 20) - fields.size(), 'x');
  EXPECT_EQ(Curl("--data-binary @" + big + " http://localhost/checkpoint"),
            "checkpoint: p3 into /var/lib/tavik/post3, return: <nil>\n\n200");
  std::ofstream(big, std::ios::app) << "x";
  EXPECT_EQ(Curl("--data-binary @" + big + " http://localhost/checkpoint"), "Invalid http request\n\n200");
  // The daemon goes on serving.
  EXPECT_EQ(Get("/"), "This is tavik.\n");
}

TEST_F(HttpTest, HeadRunsTheJobWithoutBodyAndConnectionsStayOpen) {
  HttpConnection conn;
  ASSERT_FALSE(conn.Connect(DaemonFixture::kSocket));
  // HEAD still runs the job: its directory and agent call appear, and Content-Length gives the
  // size the GET answer text would have.
  auto head = conn.Request("HEAD", "/checkpoint?container_id=head1&location=head1");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string("checkpoint: head1 into /var/lib/tavik/head1, return: <nil>\n").size()));
  EXPECT_TRUE(fs::is_directory("/var/lib/tavik/head1"));
  EXPECT_NE(std::find(fixture_->Calls().begin(), fixture_->Calls().end(),
                      "checkpoint --image-path /var/lib/tavik/head1 head1|/var/lib/tavik/head1"),
            fixture_->Calls().end());

  // More requests on the same connection.
  for (int i = 0; i < 3; ++i) {
    // These three requests reuse the connection and depend on pending_ carrying any bytes read
    // past each response.
    auto resp =
        conn.Request("GET", "/checkpoint?container_id=k" + std::to_string(i) + "&location=k" + std::to_string(i));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body,
              "checkpoint: k" + std::to_string(i) + " into /var/lib/tavik/k" + std::to_string(i) + ", return: <nil>\n");
  }
  // No end of stream within 100 ms shows the daemon kept the connection open.
  EXPECT_FALSE(conn.PeerClosed(std::chrono::milliseconds(100)));
}

// Answered at once, but the container's token stays with the agent until
// it ends, so a second checkpoint of the same container cannot overlap it.
TEST_F(HttpTest, TimeoutZeroAnswersAtOnceAndHoldsTheTokenUntilTheAgentEnds) {
  std::string first = "/var/lib/tavik/slow0-0", second = "/var/lib/tavik/slow0-1";
  // timeout=0 answers <nil> right away while the slow agent still waits for its release.
  EXPECT_EQ(Get("/checkpoint?container_id=slow0&timeout=0&location=" + first),
            "checkpoint: slow0 into " + first + ", return: <nil>\n");
  // The agent waits for its release, so it is still running now.
  EXPECT_FALSE(fs::exists(first + "/done")) << "answered while the agent still runs";
  // The same container refused while that detached agent holds its token.
  EXPECT_EQ(Get("/checkpoint?container_id=slow0&timeout=0&location=" + second),
            "acquire token failed: id: slow0, has acquired\n");
  Release("slow0");
  EXPECT_TRUE(WaitForFile(first + "/done"));
  // The token comes back once the agent has been reaped, a moment after
  // its last file.
  std::string answer;
  // Retried for up to 20 s because the token comes back only after the agent is reaped, a moment
  // after it writes done.
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    answer = Get("/checkpoint?container_id=slow0&timeout=0&location=" + second);
    if (answer.find("has acquired") == std::string::npos) break;
  }
  EXPECT_EQ(answer, "checkpoint: slow0 into " + second + ", return: <nil>\n");
}

TEST_F(HttpTest, AdmissionRefusesAtOnce) {
  // This request blocks until slow1 is released.
  auto slow = std::async(std::launch::async, [] { return Get("/checkpoint?container_id=slow1&location=s1"); });
  // Agents started detached by earlier tests may still add their calls.
  auto started = [&](const std::string &id) {
    for (const auto &call : fixture_->Calls()) {
      // Agent lines end in " <id>|<path>", so " id|" matches only that exact id.
      if (call.find(" " + id + "|") != std::string::npos) return true;
    }
    return false;
  };
  bool seen = false;
  for (auto end = Clock::now() + 10s; !(seen = started("slow1")) && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (!seen) {
    // The future from std::async blocks in its destructor until the request ends, so without this
    // release the test would hang until curl's own limit.
    Release("slow1");  // so that the pending answer can come
    FAIL() << ReadFile(fixture_->scratch() + "/calls") << fixture_->Output(pid_);
  }
  EXPECT_EQ(Get("/checkpoint?container_id=slow1&location=s1b"), "acquire token failed: id: slow1, has acquired\n");
  // The first request still pending proves the refusal came at once rather than after the job.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the refusal did not wait for the job";
  Release("slow1");
  EXPECT_EQ(slow.get(), "checkpoint: slow1 into /var/lib/tavik/s1, return: <nil>\n");
  // Free again once the answer is there.
  EXPECT_EQ(Get("/checkpoint?container_id=slow1&location=s1b"),
            "checkpoint: slow1 into /var/lib/tavik/s1b, return: <nil>\n");

  std::vector<std::future<std::string>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::async(std::launch::async, [i] {
      return Get("/checkpoint?container_id=slow-m" + std::to_string(i) + "&location=m" + std::to_string(i));
    }));
  }
  auto running = [&] {
    int n = 0;
    for (int i = 0; i < 8; ++i) n += started("slow-m" + std::to_string(i));
    return n;
  };
  // Waits up to 30 s until all eight slow agents have written their call lines.
  for (auto end = Clock::now() + 30s; running() < 8 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running(), 8);
  // With those eight running, a ninth container is expected to be refused with "reach max".
  EXPECT_EQ(Get("/checkpoint?container_id=other&location=o"),
            "acquire token failed: reach max, wait release and retry\n");
  // Each release lets one pending answer arrive, collected in order below.
  for (int i = 0; i < 8; ++i) Release("slow-m" + std::to_string(i));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(eight[i].get(), "checkpoint: slow-m" + std::to_string(i) + " into /var/lib/tavik/m" + std::to_string(i) +
                                  ", return: <nil>\n");
  }
}

}  // namespace
}  // namespace tavik::testing
