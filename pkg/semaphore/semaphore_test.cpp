#include "pkg/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavik::semaphore {
namespace {

TEST(SemaphoreTest, EightIdsThenFullUntilRelease) {
  Semaphore sem(8);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(sem.Acquire("c" + std::to_string(i))) << i;
  EXPECT_EQ(sem.Acquire("c8").message(), "reach max, wait release and retry");
  // An admitted id asked for while the set is full meets the full set first.
  EXPECT_EQ(sem.Acquire("c3").message(), "reach max, wait release and retry");
  sem.Release("c3");
  EXPECT_FALSE(sem.Acquire("c8"));
}

TEST(SemaphoreTest, SameIdTwiceIsRefused) {
  Semaphore sem(8);
  ASSERT_FALSE(sem.Acquire("a.b"));
  EXPECT_EQ(sem.Acquire("a.b").message(), "id: a.b, has acquired");
  sem.Release("a.b");
  EXPECT_FALSE(sem.Acquire("a.b"));
}

TEST(SemaphoreTest, ReleaseOfUnknownIdChangesNothing) {
  Semaphore sem(1);
  ASSERT_FALSE(sem.Acquire("a"));
  sem.Release("never");
  EXPECT_EQ(sem.Acquire("b").message(), "reach max, wait release and retry");
}

// Many threads racing for the same ids: at every moment each id is held at
// most once and at most max ids are held.
TEST(SemaphoreTest, ConcurrentCallersKeepTheInvariant) {
  constexpr int kMax = 8;
  Semaphore sem(kMax);
  std::atomic<int> held{0};
  std::atomic<int> peak{0};
  std::atomic<int> per_id[16] = {};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        int id = (t * 7 + round) % 16;
        if (sem.Acquire(std::to_string(id))) continue;
        if (per_id[id].fetch_add(1) != 0) broken = true;
        int now = held.fetch_add(1) + 1;
        int old = peak.load();
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        held.fetch_sub(1);
        per_id[id].fetch_sub(1);
        sem.Release(std::to_string(id));
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_LE(peak.load(), kMax);
}

}  // namespace
}  // namespace tavik::semaphore
