/*
 * Measures how long a container's cgroup stays frozen by polling its freezer files from a
 * background thread, and pairs and prints those windows for the two sides of a benchmark.
 * FreezerStateFile finds the file through /proc/PID/cgroup, FreezerWatch opens it once and rereads
 * it with pread at offset 0 on every sample, and each Start must be followed by a Stop before the
 * next Start, since Start launches a new sampling thread.
 */
#include "bench/common/freezer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"

namespace tavik::bench {
namespace {

constexpr char kEventsName[] = "cgroup.events";

bool EndsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ReadAt(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

FreezerWatch::FreezerWatch(const std::string &state_file)
    : fd_(state_file.empty() ? -1 : ::open(state_file.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ >= 0 && EndsWith(state_file, kEventsName)) {
    v2_ = true;
    // sizeof kEventsName counts the terminating NUL, so subtracting it and adding 1 strips exactly
    // "cgroup.events": "/sys/fs/cgroup/x/cgroup.events" becomes "/sys/fs/cgroup/x/cgroup.freeze".
    std::string freeze = state_file.substr(0, state_file.size() - sizeof kEventsName + 1) + "cgroup.freeze";
    freeze_fd_ = ::open(freeze.c_str(), O_RDONLY | O_CLOEXEC);
    // Without cgroup.freeze a v2 watch cannot see a requested freeze, so the whole watch is turned
    // off and ok() reports false.
    if (freeze_fd_ < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
}

FreezerWatch::~FreezerWatch() {
  // A sampling thread still running is stopped and joined first, since destroying a joinable
  // std::thread terminates the program.
  if (thread_.joinable()) Stop();
  if (fd_ >= 0) ::close(fd_);
  if (freeze_fd_ >= 0) ::close(freeze_fd_);
}

bool FreezerWatch::Frozen() const {
  if (!v2_) {
    std::string state = ReadAt(fd_);
    // An unreadable or empty file counts as thawed; FREEZING and FROZEN both count as frozen.
    return !state.empty() && state.rfind("THAWED", 0) != 0;
  }
  // Frozen from the moment the freeze is asked for (the tasks stop being
  // scheduled one by one from then on) until it is lifted and the cgroup
  // reports itself thawed.
  if (ReadAt(freeze_fd_).rfind('1', 0) == 0) return true;
  std::string events = ReadAt(fd_);
  return events.find("frozen 1") != std::string::npos;
}

void FreezerWatch::Start() {
  stop_ = false;
  frozen_at_ = thawed_at_ = Clock::time_point{};
  thread_ = std::thread([this] {
    bool frozen = false;
    while (!stop_) {
      bool now_frozen = Frozen();
      auto now = Clock::now();
      if (now_frozen && !frozen) {
        frozen = true;
        // Only the first freeze of a run is stamped while every thaw overwrites thawed_at_, so two
        // freezes in one run give a single window from the first freeze to the last thaw.
        if (frozen_at_ == Clock::time_point{}) frozen_at_ = now;
      } else if (!now_frozen && frozen) {
        frozen = false;
        thawed_at_ = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

double FreezerWatch::Stop() {
  stop_ = true;
  thread_.join();
  // A cleared frozen_at_ means no freeze was seen; a thawed_at_ before frozen_at_ means the cgroup
  // was still frozen at the stop, its thaw stamp still the cleared one. Both give -1.
  if (frozen_at_ == Clock::time_point{} || thawed_at_ < frozen_at_) return -1;
  return std::chrono::duration<double, std::milli>(thawed_at_ - frozen_at_).count();
}

std::string FreezerStateFile(pid_t pid) {
  auto cgroups = osutil::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroups.ok()) return "";
  std::istringstream lines(*cgroups);
  std::string unified;
  for (std::string line; std::getline(lines, line);) {
    // "6:freezer:/path" (v1) or "0::/path" (the unified hierarchy).
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    if (controllers == "freezer") return "/sys/fs/cgroup/freezer" + path + "/freezer.state";
    // Only a "0::" line names the unified hierarchy; its path is kept and used only when no v1
    // freezer line appears.
    if (controllers.empty() && line.compare(0, first, "0") == 0) unified = path;
  }
  // A v1 host lists "0::/" too, without a unified hierarchy to freeze in.
  if (unified.empty() || ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) != 0) return "";
  // "0::/a/b" gives /sys/fs/cgroup/a/b/cgroup.events, and the root "0::/" gives
  // /sys/fs/cgroup/cgroup.events without a doubled slash.
  std::string dir = "/sys/fs/cgroup" + (unified == "/" ? std::string() : unified);
  return dir + "/" + kEventsName;
}

PairedWindows PairRounds(const std::vector<double> &a, const std::vector<double> &b) {
  PairedWindows p;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Example: a = {5, -1, 7} and b = {4, 3, -1} keep only the first round, a = {5}, b = {4}, with
    // 2 dropped; rounds past the shorter vector are neither kept nor counted.
    if (a[i] <= 0 || b[i] <= 0) {
      ++p.dropped;
      continue;
    }
    p.a.push_back(a[i]);
    p.b.push_back(b[i]);
  }
  return p;
}

void PrintFrozenWindows(const char *name_a, const char *name_b, const std::vector<double> &a,
                        const std::vector<double> &b) {
  PairedWindows p = PairRounds(a, b);
  if (p.a.empty()) {
    std::printf("  frozen window: not measured (no freezer state readable, or no round with a window on both sides)\n");
    return;
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < p.a.size(); ++i) ratios.push_back(p.a[i] / p.b[i]);
  std::printf(
      "  frozen window: %s median %.1f ms, %s median %.1f ms, %s / %s %.3fx (median of per-round ratios, "
      "%zu rounds, %d dropped for a missed window)\n",
      name_a, Median(p.a), name_b, Median(p.b), name_a, name_b, Median(ratios), p.a.size(), p.dropped);
}

}  // namespace tavik::bench
