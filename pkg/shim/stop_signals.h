// SIGTERM, SIGINT and SIGHUP during a checkpoint. Whatever stops the agent
// must not leave its container frozen, so while a checkpoint runs these
// signals do not end the process: the handler only notes the signal and makes
// a descriptor readable, which the runtime calls poll together with their
// child (the child is killed, the container resumed, the command fails
// naming the signal).
//
// One stretch cannot be interrupted that way: the rootfs export runs inside
// the plug-in, on this thread. While it runs the emergency stop is armed: a
// stop signal, or the alarm a little after the frozen window's end, thaws the
// container's freezer cgroup right in the handler (open, write and close are
// async-signal-safe), removes the pause record when that worked, writes the
// reason to standard error and ends the process with status 1. When the thaw
// cannot be done, the record stays for the daemon.
#pragma once

#include <chrono>
#include <string>

namespace tavik::shim {

class StopSignals {
 public:
  // Installs the handlers; the previous dispositions come back on
  // destruction. One instance at a time.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // Readable once a stop signal arrived; never drained.
  int fd() const;
  // The first stop signal received, 0 for none.
  int received() const;

  // See above. `freezer` is the container's freezer cgroup directory (empty:
  // no thaw possible), `record` the pause record's path; `alarm_at` when the
  // alarm goes off, `alarm_reason` what the process then reports.
  void ArmEmergency(const std::string &freezer, const std::string &record,
                    std::chrono::steady_clock::time_point alarm_at, const std::string &alarm_reason);
  void DisarmEmergency();
};

// "SIGTERM", "SIGINT", "SIGHUP", or "signal N".
std::string StopSignalName(int sig);

}  // namespace tavik::shim
