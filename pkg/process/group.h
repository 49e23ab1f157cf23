// Process-group take-down (internal to the runner; exposed for tests).
#pragma once

#include <sys/types.h>

#include "pkg/errors/error.h"

namespace tavik::process {

// True when `pid` exists and is not a zombie. A zombie still answers
// signal 0, but it holds no resources and does nothing any more.
bool isProcessAlive(pid_t pid);

// True when some member of process group `pgid` exists and is not a zombie.
bool IsGroupAlive(pid_t pgid);

// Takes process group `pgid` down: SIGTERM to the group, a pause of one
// second, again while any member lives (at most five times), then SIGKILL
// to the group and a pause of 100 ms. Fails when a member still lives at
// the end or the SIGKILL could not be sent.
Error terminate(pid_t pgid);

}  // namespace tavik::process
