// The real daemon under signals and long use, in a private mount namespace
// (ISOLATED): SIGTERM while eight jobs run, SIGKILL while they run and a
// restart over what it left, and its memory and descriptors after 10,000
// requests against those after 100.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/integration/daemon/daemon_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resident set size of a process in KiB, -1 when unknown.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits until `n` agents have marked themselves running.
bool WaitRunning(const std::string &dir, int n, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (CountEntries(dir) >= n) return true;
  }
  return false;
}

class DaemonSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture_.SetUp());
    running_ = fixture_.scratch() + "/running";
    done_ = fixture_.scratch() + "/done";
    fs::create_directories(running_);
    fs::create_directories(done_);
    // A checkpoint that takes three seconds, as a real one may.
    fixture_.WriteAgent("[ \"$1\" = checkpoint ] || exit 0\ntouch " + running_ + "/$4\nsleep 3\ntouch " + done_ +
                        "/$4\n");
  }
  void TearDown() override { fixture_.TearDown(); }

  // Eight checkpoint requests in flight; their answers, or errors.
  std::vector<std::future<Result<HttpResponse>>> EightJobs() {
    std::vector<std::future<Result<HttpResponse>>> answers;
    for (int i = 0; i < 8; ++i) {
      answers.push_back(std::async(std::launch::async, [i] {
        return HttpRequest("POST", "/checkpoint",
                           "container_id=job" + std::to_string(i) + "&location=l" + std::to_string(i),
                           "application/x-www-form-urlencoded");
      }));
    }
    return answers;
  }

  DaemonFixture fixture_;
  std::string running_, done_;
};

TEST_F(DaemonSignalsTest, TermWhileEightJobsRun) {
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  auto answers = EightJobs();
  ASSERT_TRUE(WaitRunning(running_, 8, 20s)) << CountEntries(running_);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::optional<int> status = fixture_.WaitExit(pid, 10s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not end on SIGTERM";
  EXPECT_FALSE(fs::exists(DaemonFixture::kSocket));
  EXPECT_FALSE(fs::exists(DaemonFixture::kPidFile));
  // Every client learns that its connection ended; none is left waiting.
  for (auto &a : answers) {
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    (void)a.get();
  }
  // The agents were not cut off mid-way: each finishes its work (a real
  // one resumes its container on the way out).
  for (auto end = Clock::now() + 15s; Clock::now() < end && CountEntries(done_) < 8;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(CountEntries(done_), 8);
}

TEST_F(DaemonSignalsTest, KilledWhileJobsRunThenRestarted) {
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  auto answers = EightJobs();
  ASSERT_TRUE(WaitRunning(running_, 8, 20s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  fixture_.WaitExit(pid);
  for (auto &a : answers) ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  // A stale socket and pid file are left; the next daemon starts over them
  // while the old agents still run, and serves.
  EXPECT_TRUE(fs::exists(DaemonFixture::kSocket));
  pid_t next = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForOutput(next, "just remove residual file"));
  ASSERT_TRUE(fixture_.WaitForSocket());
  EXPECT_EQ(ReadFile(DaemonFixture::kPidFile), std::to_string(next));
  auto resp =
      HttpRequest("POST", "/checkpoint", "container_id=after&location=after", "application/x-www-form-urlencoded");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "checkpoint: after into /var/lib/tavik/after, return: <nil>\n");
}

TEST_F(DaemonSignalsTest, MemoryAndDescriptorsAfterTenThousandRequests) {
  fixture_.WriteAgent("exit 0");
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());

  // Requests of every kind: greetings, refusals, bad requests and, one in
  // twenty, a job that runs the agent. New connections every 50 requests.
  int sent = 0;
  auto send = [&](int count) {
    HttpConnection conn;
    for (int i = 0; i < count; ++i, ++sent) {
      if (sent % 50 == 0) {
        ASSERT_FALSE(conn.Connect(DaemonFixture::kSocket));
      }
      Result<HttpResponse> resp = HttpResponse{};
      switch (sent % 4) {
        case 0:
          resp = conn.Request("GET", "/");
          break;
        case 1:
          resp = conn.Request("POST", "/checkpoint", "container_id=bad%0Aid&location=x",
                              "application/x-www-form-urlencoded");
          break;
        case 2:
          resp = conn.Request("GET", "/checkpoint?container_id=c&location=..%2Fx");
          break;
        case 3:
          if (sent % 20 == 3) {
            resp = conn.Request(
                "GET", "/checkpoint?container_id=c" + std::to_string(sent) + "&location=r" + std::to_string(sent));
          } else {
            resp = conn.Request("POST", "/checkpoint", "container_id=c&timeout=x&location=y",
                                "application/x-www-form-urlencoded");
          }
          break;
      }
      ASSERT_TRUE(resp.ok()) << sent << ": " << resp.error().message();
      ASSERT_EQ(resp->status, 200) << sent;
    }
  };
  send(100);
  std::this_thread::sleep_for(500ms);
  const int fds_100 = FdCount(pid);
  const long rss_100 = RssKb(pid);
  send(9900);
  // Job threads end after their answer; give them a moment.
  int fds = -1;
  for (auto end = Clock::now() + 10s; Clock::now() < end && (fds = FdCount(pid)) != fds_100;) {
    std::this_thread::sleep_for(50ms);
  }
  const long rss_10000 = RssKb(pid);
  EXPECT_EQ(fds, fds_100);
  // Allocator slack, not growth: a leak of 100 bytes a request would show.
  // A sanitizer's shadow memory and history grow by design: there the
  // memory is only reported (the sanitizer itself finds leaks).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(rss_10000, rss_100 + 768) << "RSS after 100: " << rss_100 << " KiB, after 10,000: " << rss_10000;
#endif
  RecordProperty("rss_kib_after_100", std::to_string(rss_100));
  RecordProperty("rss_kib_after_10000", std::to_string(rss_10000));
  std::printf("daemon RSS: %ld KiB after 100 requests, %ld KiB after 10,000; descriptors %d and %d\n", rss_100,
              rss_10000, fds_100, fds);
}

}  // namespace
}  // namespace tavik::testing
