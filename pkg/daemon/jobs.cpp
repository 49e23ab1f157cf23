/*
 * Keeps a process-wide list of running checkpoint jobs behind one mutex. ListRunningJob adds an
 * entry and returns a handle whose deleter removes it and lowers the in-flight gauge. RunningJobs
 * copies the list oldest first, and RunningJobsJson renders that copy with each job's elapsed
 * time.
 */
#include "pkg/daemon/jobs.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/daemon/metrics.h"

namespace tavik::daemon {
namespace {

std::mutex mu;
// A list, so the iterator a deleter holds stays valid while other jobs are inserted and erased.
std::list<RunningJobInfo> jobs;

}  // namespace

std::shared_ptr<void> ListRunningJob(RunningJobInfo info) {
  std::list<RunningJobInfo>::iterator it;
  {
    std::lock_guard<std::mutex> lock(mu);
    it = jobs.insert(jobs.end(), std::move(info));
  }
  metrics::JobStarted();
  // The deleter runs once, when the last copy of the handle goes, even though the handle points at
  // nothing.
  return std::shared_ptr<void>(nullptr, [it](void *) {
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.erase(it);
    }
    metrics::JobFinished();
  });
}

std::vector<RunningJobInfo> RunningJobs() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<RunningJobInfo> out(jobs.begin(), jobs.end());
  // Stable, so jobs with equal start times keep their insertion order.
  std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.started < b.started; });
  return out;
}

std::string RunningJobsJson() {
  auto now = std::chrono::steady_clock::now();
  nlohmann::json list = nlohmann::json::array();
  for (const RunningJobInfo &job : RunningJobs()) {
    double elapsed = std::chrono::duration<double>(now - job.started).count();
    list.push_back({{"container", job.id},
                    {"namespace", job.ns},
                    {"location", job.location},
                    {"detached", job.detached},
                    {"elapsed_seconds", elapsed}});
  }
  return list.dump() + "\n";
}

}  // namespace tavik::daemon
