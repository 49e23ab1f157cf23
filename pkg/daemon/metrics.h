// The daemon's numbers for operators, served at "/metrics" in the
// Prometheus text format. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tavik::daemon::metrics {

// How a job ended, as its counter's "outcome" label says it.
enum class Outcome { kSuccess, kFailed, kTimeout, kDetached };

// A job that ran: its outcome and how long it took; `frozen_ms` and
// `bytes` from its manifest (negative when there is none).
void JobEnded(Outcome outcome, double seconds, std::int64_t frozen_ms, std::int64_t bytes);
// A request refused at admission (the container busy, or every place taken).
void AdmissionRefused();
// A container that the daemon resumed after its job went wrong.
void ContainerResumed();
// Jobs whose agent runs now, detached ones included.
void JobStarted();
void JobFinished();

// Everything above, in the text exposition format, version 0.0.4.
std::string Render();

// Zeroes every number (tests only).
void ResetForTest();

}  // namespace tavik::daemon::metrics
