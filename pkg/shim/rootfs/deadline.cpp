#include "pkg/shim/rootfs/deadline.h"

namespace tavik::rootfs {

const Error ErrDeadlinePassed = NewError("the frozen deadline passed");

Deadline Deadline::FromMillisecondsLeft(long long left) {
  // Beyond this the sum would overflow the clock's count; nobody freezes a
  // container for a century.
  constexpr long long kLongest = 100LL * 365 * 24 * 3600 * 1000;
  if (left <= 0 || left > kLongest) return Deadline();
  return Deadline(Clock::now() + std::chrono::milliseconds(left));
}

std::chrono::system_clock::time_point Deadline::WallTime() const {
  auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(at_ - Clock::now());
  return std::chrono::system_clock::now() + left;
}

Error Deadline::Check(std::string_view step) const {
  if (!Passed()) return {};
  return Errorf("%s: %w", step, ErrDeadlinePassed);
}

}  // namespace tavik::rootfs
