// The frozen window of a container: a thread samples its freezer cgroup's
// state (cgroup v1) every 200 µs; the window runs from the first sample that
// is not THAWED to the first THAWED sample after it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tavik::bench {

class FreezerWatch {
 public:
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
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Clock::time_point frozen_at_, thawed_at_;
};

// The freezer.state file of the cgroup that process `pid` is in; empty when
// it has none.
std::string FreezerStateFile(pid_t pid);

}  // namespace tavik::bench
