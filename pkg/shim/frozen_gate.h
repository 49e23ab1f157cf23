// The agent's side of CRIU's gate plug-in (pkg/shim/criu_gate): CRIU stops
// the container's processes itself, as late as it can, and the plug-in
// reports when every task is stopped and when the dump has ended, and keeps
// the tasks stopped until the agent lets them go. The rootfs export runs in
// that stretch, beside the dump (made ready while CRIU starts, written while
// the tasks are held, made durable after), so memory and root file system
// are taken at one stopped instant without a pause before CRIU has even
// started.
//
// One gate serves one checkpoint command: a private directory under the run
// directory holds the socket the plug-in connects to and the plug-in
// directory handed to CRIU (this gate's plug-in and the host's own ones, as
// links), and a "tar" first on CRIU's PATH that archives its tmpfs mounts in
// one process instead of GNU tar and gzip. The waits run on a thread of
// their own (the export's) while the command's thread waits for runc.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::shim {

class FrozenGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the plug-in is not installed beside the running program or
  // the directory cannot be made; the caller then pauses the old way. `env`
  // is the environment runc starts from: the host's CRIU plug-in directory
  // and PATH are read from it.
  static Result<std::unique_ptr<FrozenGate>> Open(const std::vector<std::string> &env);
  ~FrozenGate();
  FrozenGate(const FrozenGate &) = delete;
  FrozenGate &operator=(const FrozenGate &) = delete;

  // The NAME=value entries that take the gate to CRIU, to follow runc's
  // environment in the dump's so that they win over inherited values.
  std::vector<std::string> Env() const;

  struct Outcome {
    bool stopped = false;  // CRIU reported every task stopped (and held)
    bool dumped = false;   // CRIU reported the dump's end
    int dump_result = -1;  // CRIU's own result, 0 for a complete dump
    // When the reports were read, and when the tasks were let go.
    Clock::time_point stopped_at{}, dumped_at{}, released_at{};
  };

  // Bounds every wait below: the deadline and a stop descriptor (-1: none).
  void SetBounds(Clock::time_point deadline, int stop_fd);
  // True once CRIU reports every task stopped, or the end of a complete
  // dump with the tasks still held; false when the dump ended otherwise,
  // Done() was called, a stop signal came or the deadline passed.
  bool WaitStopped();
  // Waits for CRIU's report of the dump's end (bounded as above) and lets
  // the tasks run again. Only the first call acts.
  void Release();
  // Tells the waits that runc has ended: nothing more will come. Any thread.
  void Done();
  const Outcome &outcome() const { return out_; }

 private:
  FrozenGate() = default;
  enum class Wait { kReady, kDone, kStopped, kDeadline };
  Wait WaitReadable(int fd) const;
  bool Accept();
  // The next line from CRIU; false at the connection's end or a bound.
  bool NextLine(std::string &line);

  std::string dir_, socket_, plugins_;
  std::string path_entry_;  // "PATH=..." with the archiver's "tar" first, or empty
  int listen_fd_ = -1, done_fd_ = -1, conn_ = -1, stop_fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool accept_failed_ = false, released_ = false;
  std::string pending_;
  Outcome out_;
};

}  // namespace tavik::shim
