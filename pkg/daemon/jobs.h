// The checkpoint jobs running now, for "/jobs": which container, where, and
// since when. A job is listed while the handle its start returned lives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavik::daemon {

struct RunningJobInfo {
  std::string id;
  std::string ns;  // empty: the agent's own choice
  std::string location;
  bool detached = false;
  std::chrono::steady_clock::time_point started;
};

// Lists the job until the returned handle is destroyed; also counts it in
// the in-flight gauge.
std::shared_ptr<void> ListRunningJob(RunningJobInfo info);

// The jobs running now, oldest first.
std::vector<RunningJobInfo> RunningJobs();

// The JSON array of "/jobs": container, namespace, location, detached, and
// the elapsed seconds of each job.
std::string RunningJobsJson();

}  // namespace tavik::daemon
