// The agent's side of CRIU's gate plug-in (pkg/shim/criu_gate): CRIU stops
// the container's processes itself, as late as it can, and the plug-in
// reports when every task is stopped and when the dump has ended, and keeps
// the tasks stopped until the agent lets them go. The rootfs export runs in
// that stretch, beside the dump, so memory and root file system are taken
// at one stopped instant without a pause before CRIU has even started.
//
// One gate serves one checkpoint command: a private directory under the run
// directory holds the socket the plug-in connects to and the plug-in
// directory handed to CRIU (this gate's plug-in and the host's own ones, as
// links). Serve runs on a thread of its own while the command's thread waits
// for runc.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::shim {

class FrozenGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the plug-in is not installed beside the running program or
  // the directory cannot be made; the caller then pauses the old way.
  static Result<std::unique_ptr<FrozenGate>> Open();
  ~FrozenGate();
  FrozenGate(const FrozenGate &) = delete;
  FrozenGate &operator=(const FrozenGate &) = delete;

  // The variables that take the gate to CRIU (through runc's environment).
  std::vector<std::pair<std::string, std::string>> Env() const;

  struct Outcome {
    bool stopped = false;  // the action ran with every task stopped
    bool dumped = false;   // CRIU reported the dump's end
    int dump_result = -1;  // CRIU's own result, 0 for a complete dump
    Error action;          // the action's error
    Clock::time_point stopped_at{}, action_ended_at{}, released_at{};
  };

  // Waits for the report that every task is stopped, runs `while_stopped`,
  // waits for the dump's end and lets CRIU resume the tasks. Returns early,
  // releasing CRIU by closing the connection, when Done() was called, when
  // `stop_fd` becomes readable or at `deadline`.
  Outcome Serve(const std::function<Error()> &while_stopped, Clock::time_point deadline, int stop_fd);

  // Tells Serve that runc has ended: nothing more will come.
  void Done();

 private:
  FrozenGate() = default;
  std::string dir_, socket_, plugins_;
  int listen_fd_ = -1, done_fd_ = -1;
};

}  // namespace tavik::shim
