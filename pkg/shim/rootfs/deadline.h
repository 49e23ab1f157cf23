// The end of the frozen window that an export must finish in: the container
// is paused while it runs, so every wait on containerd and every step of the
// walk and the copy is bounded by it.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// The cause of every failure that the deadline brought about.
extern const Error ErrDeadlinePassed;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline.
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  // `left` from now; zero or less means none (the plug-in interface's form).
  static Deadline FromMillisecondsLeft(long long left);

  bool none() const { return at_ == Clock::time_point::max(); }
  Clock::time_point at() const { return at_; }
  bool Passed() const { return !none() && Clock::now() >= at_; }
  // The same moment on the wall clock (gRPC deadlines, containerd's lease
  // expiry); only meaningful when there is a deadline.
  std::chrono::system_clock::time_point WallTime() const;
  // "<step>: the frozen deadline passed" once it has.
  Error Check(std::string_view step) const;

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace tavik::rootfs
