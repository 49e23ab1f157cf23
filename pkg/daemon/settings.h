// Process-wide settings of the daemon. Written by the main thread during
// start-up, before any other thread exists, and only read afterwards.
#pragma once

#include <chrono>
#include <string>

#include "pkg/layout/layout.h"

namespace tavik::daemon {

using layout::kAgentLog;
using layout::kAgentLogRotated;
using layout::kPidFile;
using layout::kRestoreRoot;
using layout::kRunDir;
using layout::kSocketPath;

// Flag work-dir: relative checkpoint locations are resolved under it;
// cleaned by buildDirs.
extern std::string workDir;
// Flag disable-checkpoint: the HTTP service is off unless set to false.
extern bool disableCheckpoint;
// The number of restore directories the watcher keeps (TAVIK_MAX_RESTORE_DIRS).
extern long long restoreDirLimit;
// How long the agent's resume command may take before it is killed and the
// container is resumed from its pause record instead.
extern std::chrono::milliseconds resumeLimit;

}  // namespace tavik::daemon
