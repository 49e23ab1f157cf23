#include "pkg/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// More callers than tokens: 32 threads race for 16 ids against a limit of
// 4, each holding its token for a while, so that the full set is met again
// and again. At every moment each id is held at most once and at most 4 ids
// are held.
TEST(SemaphoreTest, ContentionNeverExceedsTheLimit) {
  constexpr int kMax = 4, kThreads = 32, kIds = 16;
  Semaphore sem(kMax);
  std::atomic<int> held{0}, peak{0}, full{0};
  std::atomic<int> per_id[kIds] = {};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        int id = (t * 7 + round) % kIds;
        if (Error err = sem.Acquire(std::to_string(id))) {
          if (err.message() == "reach max, wait release and retry") full.fetch_add(1);
          continue;
        }
        if (per_id[id].fetch_add(1) != 0) broken = true;
        int now = held.fetch_add(1) + 1;
        int old = peak.load();
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        // Held until the set is full and a racer has met the limit (or a
        // moment has passed), so that the limit is met on every machine,
        // also one whose scheduler runs the threads one after another.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while ((held.load() < kMax || full.load() == 0) && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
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
  EXPECT_GT(full.load(), 0) << "the limit was never met: the test proved nothing";
  EXPECT_FALSE(sem.Acquire("after")) << "every token came back";
}

// While the set is full every racer is refused; the one token given back
// goes to exactly one of them.
TEST(SemaphoreTest, OneFreedTokenAdmitsExactlyOneOfManyRacers) {
  constexpr int kMax = 4, kRacers = 16;
  Semaphore sem(kMax);
  for (int i = 0; i < kMax; ++i) ASSERT_FALSE(sem.Acquire("holder" + std::to_string(i)));
  std::atomic<int> refused_while_full{0}, admitted{0};
  std::atomic<bool> freed{false};
  std::vector<std::thread> racers;
  for (int r = 0; r < kRacers; ++r) {
    racers.emplace_back([&, r] {
      const std::string id = "racer" + std::to_string(r);
      for (;;) {
        const bool after = freed.load();
        if (!sem.Acquire(id)) {
          admitted.fetch_add(1);  // kept: nobody else may get in
          return;
        }
        if (!after) refused_while_full.fetch_add(1);
        if (after && admitted.load() > 0) return;
        std::this_thread::yield();
      }
    });
  }
  while (refused_while_full.load() < kRacers && admitted.load() == 0) std::this_thread::yield();
  EXPECT_EQ(admitted.load(), 0);
  sem.Release("holder2");
  freed = true;
  for (auto &th : racers) th.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace tavik::semaphore
