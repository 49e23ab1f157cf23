/*
 * Collects the daemon's job counters and histograms in one process-wide State guarded by a single
 * mutex, and renders them as Prometheus text. Each recording function locks that mutex, changes
 * its fields and returns. Render holds the same lock for the whole rendering, so one scrape sees a
 * consistent snapshot. Histograms store cumulative bucket counts, so rendering writes them out as
 * they are, with the total count as the +Inf bucket.
 */
#include "pkg/daemon/metrics.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace tavik::daemon::metrics {
namespace {

// A cumulative histogram with fixed upper bounds, in seconds.
template <std::size_t N>
struct Histogram {
  std::array<double, N> bounds;
  std::array<std::uint64_t, N> counts{};
  std::uint64_t count = 0;
  double sum = 0;
  void Observe(double v) {
    for (std::size_t i = 0; i < N; ++i) {
      // Every bucket whose bound is at least v counts it, which keeps the counts cumulative, so
      // bounds must ascend. A value above the last bound, such as 400 s for jobs, lands only in
      // count, the +Inf bucket.
      if (v <= bounds[i]) ++counts[i];
    }
    ++count;
    sum += v;
  }
};

// Jobs take seconds to minutes; a frozen window should stay well below a
// second, and the alerts that matter sit between 50 ms and a few seconds.
constexpr std::array<double, 10> kJobBounds{0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};
constexpr std::array<double, 11> kFrozenBounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct State {
  std::mutex mu;
  // Indexed by the Outcome value cast to size_t, so its four slots and OutcomeLabel's order must
  // follow the enum.
  std::array<std::uint64_t, 4> jobs{};  // by Outcome
  Histogram<kJobBounds.size()> job_seconds{kJobBounds};
  Histogram<kFrozenBounds.size()> frozen_seconds{kFrozenBounds};
  std::uint64_t bytes = 0;
  std::uint64_t refused = 0;
  std::uint64_t resumed = 0;
  std::int64_t in_flight = 0;
};

State &S() {
  // A function-local static is built on first use, thread-safely, whichever thread calls first.
  static State state;
  return state;
}

const char *OutcomeLabel(std::size_t i) {
  static const char *labels[] = {"success", "failed", "timeout", "detached"};
  return labels[i];
}

std::string Number(double v) {
  char buf[64];
  // %.17g round-trips every double, so 0.05 prints as 0.050000000000000003 and 1 as 1; the bucket
  // labels the tests match depend on this.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

template <std::size_t N>
void RenderHistogram(std::string &out, const char *name, const char *help, const Histogram<N> &h) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
  for (std::size_t i = 0; i < N; ++i) {
    out += std::string(name) + "_bucket{le=\"" + Number(h.bounds[i]) + "\"} " + std::to_string(h.counts[i]) + "\n";
  }
  // The +Inf bucket holds every observation, so it equals count.
  out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(h.count) + "\n";
  out += std::string(name) + "_sum " + Number(h.sum) + "\n";
  out += std::string(name) + "_count " + std::to_string(h.count) + "\n";
}

// Also renders gauges: `type` names the metric type.
void RenderCounter(std::string &out, const char *name, const char *type, const char *help, std::string value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  out += std::string(name) + " " + value + "\n";
}

}  // namespace

void JobEnded(Outcome outcome, double seconds, std::int64_t frozen_ms, std::int64_t bytes) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.jobs[static_cast<std::size_t>(outcome)];
  // A detached job's time is only its start: it would pull the histogram
  // towards nothing.
  if (outcome != Outcome::kDetached) s.job_seconds.Observe(seconds);
  // A negative frozen_ms means there was no manifest; 42 ms is observed as 0.042 s.
  if (frozen_ms >= 0) s.frozen_seconds.Observe(static_cast<double>(frozen_ms) / 1000.0);
  if (bytes > 0) s.bytes += static_cast<std::uint64_t>(bytes);
}

void AdmissionRefused() {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().refused;
}

void ContainerResumed() {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().resumed;
}

void JobStarted() {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().in_flight;
}

void JobFinished() {
  std::lock_guard<std::mutex> lock(S().mu);
  // in_flight is signed, so an unmatched decrement shows as a negative gauge rather than wrapping.
  --S().in_flight;
}

std::string Render() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string out;
  out += "# HELP tavik_checkpoint_jobs_total Checkpoint jobs that ended, by outcome.\n";
  out += "# TYPE tavik_checkpoint_jobs_total counter\n";
  for (std::size_t i = 0; i < s.jobs.size(); ++i) {
    out += std::string("tavik_checkpoint_jobs_total{outcome=\"") + OutcomeLabel(i) + "\"} " +
           std::to_string(s.jobs[i]) + "\n";
  }
  RenderHistogram(out, "tavik_checkpoint_duration_seconds", "Time from a job's admission to its answer.",
                  s.job_seconds);
  RenderHistogram(out, "tavik_checkpoint_frozen_seconds", "How long a checkpointed container stood frozen.",
                  s.frozen_seconds);
  RenderCounter(out, "tavik_checkpoint_bytes_written_total", "counter",
                "Bytes of the checkpoints written, as their manifests list them.", std::to_string(s.bytes));
  RenderCounter(out, "tavik_admissions_refused_total", "counter",
                "Checkpoint requests refused because their container was busy or every place was taken.",
                std::to_string(s.refused));
  RenderCounter(out, "tavik_checkpoint_jobs_in_flight", "gauge", "Checkpoint jobs whose agent runs now.",
                std::to_string(s.in_flight));
  RenderCounter(out, "tavik_containers_resumed_after_fault_total", "counter",
                "Containers the daemon resumed after their checkpoint timed out or its agent died.",
                std::to_string(s.resumed));
  return out;
}

void ResetForTest() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.jobs = {};
  // Reassigning whole histograms clears counts, count and sum while keeping their bounds.
  s.job_seconds = Histogram<kJobBounds.size()>{kJobBounds};
  s.frozen_seconds = Histogram<kFrozenBounds.size()>{kFrozenBounds};
  s.bytes = s.refused = s.resumed = 0;
  s.in_flight = 0;
}

}  // namespace tavik::daemon::metrics
