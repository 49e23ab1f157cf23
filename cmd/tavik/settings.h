// Process-wide settings of the daemon. Written by the main thread during
// start-up, before any other thread exists, and only read afterwards.
#pragma once

#include <string>

namespace tavik::daemon {

inline constexpr const char *kRunDir = "/var/run/tavik";
inline constexpr const char *kPidFile = "/var/run/tavik/tavik.pid";
inline constexpr const char *kSocketPath = "/var/run/tavik/tavik.sock";
inline constexpr const char *kRestoreRoot = "/var/run/tavik/restore";
inline constexpr const char *kAgentLog = "/var/log/tavik-agent.log";
inline constexpr const char *kAgentLogRotated = "/var/log/tavik-agent.log.1";

// Flag work-dir: relative checkpoint locations are resolved under it;
// cleaned by buildDirs.
extern std::string workDir;
// Flag disable-checkpoint: the HTTP service is off unless set to false.
extern bool disableCheckpoint;
// The number of restore directories the watcher keeps (TAVIK_MAX_RESTORE_DIRS).
extern long long restoreDirLimit;

}  // namespace tavik::daemon
