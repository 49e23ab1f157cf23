// The real daemon under load, in a private mount namespace (ISOLATED):
// many idle keep-alive connections, a burst of checkpoint requests against
// the admission set, and the daemon's resources back where they started.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/daemon/daemon_fixture.h"

namespace tavik::testing {
namespace {

using Clock = std::chrono::steady_clock;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_FALSE(fixture_.SetUp());
  }
  void TearDown() override { fixture_.TearDown(); }

  // Polls until the daemon's descriptors and threads are down to at most
  // the given counts; returns the last counts seen. At most: a connection
  // that a client closed is closed by the daemon a moment later, so a
  // resting count taken right after a request may still hold it.
  std::pair<int, int> WaitForCounts(pid_t pid, int fds, int threads) {
    std::pair<int, int> now;
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      now = {FdCount(pid), ThreadCount(pid)};
      if (now.first <= fds && now.second <= threads) break;
    }
    return now;
  }

  DaemonFixture fixture_;
};

TEST_F(LoadTest, IdleConnectionsAndABurstOfJobs) {
  std::string running = fixture_.scratch() + "/running";
  std::string counts = fixture_.scratch() + "/counts";
  // Admitted jobs hold their tokens until the test has seen every refusal.
  std::string gate = fixture_.scratch() + "/gate";
  fixture_.WriteAgent("mkdir -p " + running +
                      "\n"
                      "case \"$4\" in quick*) exit 0 ;; esac\n"
                      "[ \"$1\" = checkpoint ] || exit 0\n"
                      "touch " +
                      running +
                      "/$4\n"
                      "ls " +
                      running + " | wc -l >> " + counts +
                      "\n"
                      "while [ ! -e " +
                      gate +
                      " ]; do sleep 0.02; done\n"
                      "rm -f " +
                      running + "/$4\n");
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());

  // Warm up every path once, then take the resting counts: the threads
  // before any job, the descriptors once the job's thread has gone.
  ASSERT_TRUE(HttpRequest("GET", "/").ok());
  const int base_threads = ThreadCount(pid);
  auto warm = HttpRequest("GET", "/checkpoint?container_id=quick0&location=warm");
  ASSERT_TRUE(warm.ok());
  ASSERT_EQ(warm->body, "checkpoint: quick0 into /var/lib/tavik/warm, return: <nil>\n");
  ASSERT_LE(WaitForCounts(pid, INT_MAX, base_threads).second, base_threads);
  const int base_fds = FdCount(pid);

  // 1,000 keep-alive connections, each served once and then left idle.
  std::vector<HttpConnection> idle(1000);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    ASSERT_FALSE(idle[i].Connect(DaemonFixture::kSocket)) << i;
    auto resp = idle[i].Request("GET", "/idle");
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().message();
    ASSERT_EQ(resp->body, "This is tavik.\n");
  }
  // All still open: the daemon keeps idle clients rather than dropping them.
  // (Not told by its descriptor count: the warm-up's connection may or may
  // not have been closed yet when the resting count was taken.)
  int dropped = 0;
  for (auto &conn : idle) dropped += conn.PeerClosed(std::chrono::milliseconds(0));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(ThreadCount(pid), base_threads) << "idle connections cost no threads";
  auto other = HttpRequest("GET", "/checkpoint?container_id=quick1&location=while-idle");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->body, "checkpoint: quick1 into /var/lib/tavik/while-idle, return: <nil>\n");
  ASSERT_LE(WaitForCounts(pid, INT_MAX, base_threads).second, base_threads);

  // 100 requests for different ids at once, against a slow agent.
  struct Answer {
    std::string body;
    Clock::time_point at;
  };
  std::vector<Answer> answers(100);
  std::atomic<int> ready{0}, refusals{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection conn;
      Error err = conn.Connect(DaemonFixture::kSocket);
      ready.fetch_add(1);
      while (ready.load() < 100) std::this_thread::yield();
      auto resp = err ? Result<HttpResponse>(err)
                      : conn.Request("GET", "/checkpoint?container_id=load" + std::to_string(i) + "&location=l" +
                                                std::to_string(i));
      answers[i] = {resp.ok() ? resp->body : "ERROR " + resp.error().message(), Clock::now()};
      if (resp.ok() && resp->body.rfind("acquire token failed: ", 0) == 0) refusals.fetch_add(1);
    });
  }
  // Every job blocks until all refusals are in, so none can have ended and
  // given its token to a late request; the time bound only keeps a broken
  // admission set from hanging the test.
  for (auto end = Clock::now() + 120s; refusals.load() < 92 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  std::ofstream{gate};
  for (auto &t : clients) t.join();

  int done = 0, refused = 0;
  Clock::time_point first_done = Clock::time_point::max(), last_refusal = Clock::time_point::min();
  for (int i = 0; i < 100; ++i) {
    const auto &a = answers[i];
    if (a.body ==
        "checkpoint: load" + std::to_string(i) + " into /var/lib/tavik/l" + std::to_string(i) + ", return: <nil>\n") {
      ++done;
      first_done = std::min(first_done, a.at);
    } else {
      EXPECT_EQ(a.body, "acquire token failed: reach max, wait release and retry\n") << i;
      ++refused;
      last_refusal = std::max(last_refusal, a.at);
    }
  }
  EXPECT_EQ(done, 8);
  EXPECT_EQ(refused, 92);
  EXPECT_LT(last_refusal, first_done) << "a refusal waited for a job";
  std::istringstream seen(ReadFile(counts));
  int most = 0, lines = 0;
  for (int n; seen >> n; ++lines) most = std::max(most, n);
  EXPECT_EQ(lines, 8);
  EXPECT_LE(most, 8);

  // Everything given back once the clients are gone.
  idle.clear();
  auto [fds, threads] = WaitForCounts(pid, base_fds, base_threads);
  EXPECT_LE(fds, base_fds);
  EXPECT_LE(threads, base_threads);
}

// A flood of idle connections against a daemon with few descriptors: the
// oldest idle ones make room, so a request still gets through and the
// daemon never runs out of descriptors.
TEST_F(LoadTest, FloodOfIdleConnectionsNeverKeepsARequestOut) {
  fixture_.WriteAgent("exit 0");
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  struct rlimit low = {256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<HttpConnection> idle(1000);
  for (std::size_t i = 0; i < idle.size(); ++i) ASSERT_FALSE(idle[i].Connect(DaemonFixture::kSocket)) << i;
  for (int i = 0; i < 3; ++i) {
    std::string location = "during-flood" + std::to_string(i);
    auto resp = HttpRequest("GET", "/checkpoint?container_id=c1&location=" + location);
    ASSERT_TRUE(resp.ok()) << resp.error().message() << fixture_.Output(pid);
    EXPECT_EQ(resp->body, "checkpoint: c1 into /var/lib/tavik/" + location + ", return: <nil>\n");
  }
  EXPECT_LT(FdCount(pid), 256);
  EXPECT_EQ(fixture_.Output(pid).find("Accept error"), std::string::npos) << "never out of descriptors";
}

}  // namespace
}  // namespace tavik::testing
