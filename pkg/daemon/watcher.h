// The housekeeping pass: rotates the agent's log file and prunes the oldest
// restore directories. Runs on the signal thread, one pass at a time;
// failures only end up in the log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/errors/error.h"

namespace tavik::daemon {

// Sets restoreDirLimit from TAVIK_MAX_RESTORE_DIRS (8 to 4096, else 128)
// and logs the choice. Start-up only.
void initRestoreDirLimitFromEnv();

// One pass: the agent log with a 1 MiB threshold, then the restore root.
void runWatcher();

// Whether the agent log has reached `threshold` bytes.
std::pair<bool, Error> checkLogFile(std::int64_t threshold);

// Rotates the agent log into its single older generation (mode 0400) once
// it has reached `threshold` bytes.
void refreshLogFile(std::int64_t threshold);

// Removes the oldest directories directly under `dir` beyond `limit`.
// Symbolic links and other files neither count nor go.
void refreshRestoreDirs(const std::string &dir, long long limit);

}  // namespace tavik::daemon
