// Containers that an agent paused and that nobody else would resume: the
// agent records every pause before it makes it and removes the record once
// the container runs again, so a record whose owner is gone names a
// container left frozen.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::daemon {

struct LeftPause {
  bool found = false;  // a record of a gone owner was there
  Error err;           // its container could not be resumed
};

// Resumes the container of the record left by a job's agent (container
// `id`, checkpoint location `location` as the agent got it) when that agent
// is gone; a record whose owner still runs is left to it. Bounded.
LeftPause ResumeLeftPause(const std::string &id, const std::string &location);

// Resumes the container of every record whose owner is gone and logs each:
// at start-up for records an earlier run left, and on every housekeeping
// pass for an agent that outlived an earlier daemon and then died. A
// container whose job runs is left to that job (its token is taken for the
// resume, so no job can pause it again meanwhile). `quiet` leaves out the
// line for each record whose agent still runs.
void ResumeOrphanedPauses(bool quiet = false);

}  // namespace tavik::daemon
