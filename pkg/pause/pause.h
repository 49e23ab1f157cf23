// Records of paused containers. A checkpoint pauses a container for a while;
// the promise that it runs again must hold even when the process that paused
// it dies. So the pause is written down before it happens, in a small file per
// container under /var/run/tavik/paused, and removed only after the resume.
// Whoever finds a record whose owner is gone (the daemon, when its agent child
// fails or at start-up) resumes that container through it.
//
// Used by the agent (single-threaded) and by the daemon (from several threads:
// every function here is safe to call concurrently; they share no state).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::pause {

using namespace std::chrono_literals;

struct Record {
  std::string id;                 // container id
  std::string root;               // runc state root given with --root
  std::string location;           // the checkpoint job's location
  std::string freezer;            // the container's freezer cgroup directory (v1 .../freezer/<path>, v2 the cgroup dir)
  pid_t owner_pid = 0;            // the agent that paused it
  std::uint64_t owner_start = 0;  // its start time, field 22 of /proc/<pid>/stat (guards against pid reuse)
  std::int64_t paused_at_ms = 0;  // wall clock, ms since 1970
};

// layout::PauseRecord(osutil::BaseName(r.root), r.id).
std::string RecordPath(const Record &r);

// JSON, written to a temporary name and renamed (atomic), dir made 0750.
Error Write(const Record &r);

Result<Record> Read(const std::string &path);

// Missing counts as removed.
Error Remove(const Record &r);

// Record paths under layout::kPausedDir, sorted; empty when none.
std::vector<std::string> List();

// owner_pid exists, is not a zombie, and has owner_start.
bool OwnerAlive(const Record &r);

// The start time of `pid` (field 22 of /proc/<pid>/stat), for owner_start.
Result<std::uint64_t> StartTime(pid_t pid);

// Resumes the container and removes its record on success: `runc --root R
// resume ID` killed after `attempt` and retried (up to `attempts`); a
// container that runc reports not paused counts as resumed; when runc cannot,
// thaws the freezer cgroup directly (v1 freezer.state=THAWED, v2
// cgroup.freeze=0, checked through freezer.state / cgroup.events). Logs each
// step with glog.
Error Resume(const Record &r, std::chrono::milliseconds attempt = 5s, int attempts = 3);

// The freezer directory of a running process (from /proc/<pid>/cgroup and the
// mounts), for Write.
Result<std::string> FreezerOf(pid_t pid);

// Thaws the freezer cgroup directory `dir` (v1 or v2) and waits, at most
// `limit`, until the kernel reports it thawed.
Error Thaw(const std::string &dir, std::chrono::milliseconds limit = 5s);

}  // namespace tavik::pause
