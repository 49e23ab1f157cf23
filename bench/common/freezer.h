// The frozen window of a container: a thread samples its freezer cgroup
// every 200 µs; the window runs from the first sample that shows it frozen
// (or freezing) to the first sample after it that shows it thawed. Both
// cgroup versions: v1's freezer.state (anything but THAWED is frozen), and
// v2's cgroup.freeze (a freeze asked for) with cgroup.events ("frozen 1").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavik::bench {

class FreezerWatch {
 public:
  // `state_file` as FreezerStateFile gives it; empty: no freezer.
  explicit FreezerWatch(const std::string &state_file);
  ~FreezerWatch();
  FreezerWatch(const FreezerWatch &) = delete;
  FreezerWatch &operator=(const FreezerWatch &) = delete;
  bool ok() const { return fd_ >= 0; }

  void Start();
  // Milliseconds frozen; negative when no whole window was seen.
  double Stop();

 private:
  using Clock = std::chrono::steady_clock;
  bool Frozen() const;

  int fd_;              // freezer.state (v1) or cgroup.events (v2)
  int freeze_fd_ = -1;  // cgroup.freeze (v2 only)
  bool v2_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Clock::time_point frozen_at_, thawed_at_;
};

// The file that tells the freezer state of the cgroup that process `pid` is
// in: cgroup v1's freezer.state, or on the unified hierarchy (cgroup v2)
// the cgroup's cgroup.events. Empty when there is none.
std::string FreezerStateFile(pid_t pid);

// Frozen windows of two sides of a benchmark, round by round (zero or
// negative: not seen). A round that one side missed is dropped on both, so that the
// rounds stay paired; `dropped` counts them.
struct PairedWindows {
  std::vector<double> a, b;
  int dropped = 0;
};
PairedWindows PairRounds(const std::vector<double> &a, const std::vector<double> &b);

// One line: both medians and the median of the per-round ratios a/b, or
// why there is none (never 0.0 for a window that was not measured).
void PrintFrozenWindows(const char *name_a, const char *name_b, const std::vector<double> &a,
                        const std::vector<double> &b);

}  // namespace tavik::bench
