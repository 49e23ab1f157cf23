// Runtime backends: the interface through which the agent pauses, resumes,
// inspects, checkpoints and restores a container, and the registry of
// backends by name ("runc", "mock"). Single-threaded use, like the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::runtime {

struct StateInfo {
  std::string ID;
  std::int64_t Pid = 0;
  std::string Status;
  std::string Bundle;
  std::string Rootfs;
};

// Bounds on the runtime's calls while a container is frozen: a call still
// running at `deadline`, or when `stop_fd` becomes readable, is killed with
// what it started, and fails with process::ErrDeadlineExceeded or
// process::ErrStopped in its cause chain.
struct CallLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int stop_fd = -1;
};

// CRIU's handling of what a container holds open beyond its own processes,
// for the dump and the restore alike.
struct CriuOptions {
  // Established TCP connections are taken into the image (CRIU's repair
  // mode) instead of failing the dump, and restored from it.
  bool tcp_established = false;
};

class RuntimeAPI {
 public:
  virtual ~RuntimeAPI() = default;
  // Dumps the (paused) container into location/image, leaving it running;
  // `extra_env` (the variables CRIU reads) follows the backend's environment
  // in the runtime's, so that it wins over inherited values.
  virtual Error Checkpoint(const std::string &location, const std::string &id,
                           const std::vector<std::string> &extra_env) = 0;
  // Replaces the backend's settings with ones that hold only `root`.
  virtual void Init(const std::string &root) = 0;
  virtual Error Pause(const std::string &id) = 0;
  // Restores the container detached from image_path/image, rewriting
  // `command_line`, the agent's own create command line (program name
  // included); `root_name` is the base name of the state root, `extra_env`
  // the restore environment, which follows the backend's environment.
  virtual Error Restore(const std::string &image_path, const std::string &id, const std::string &root_name,
                        const std::vector<std::string> &command_line, const std::vector<std::string> &extra_env) = 0;
  virtual Error Resume(const std::string &id) = 0;
  virtual Result<StateInfo> State(const std::string &id) = 0;
  // Bounds every later call until the next Init; backends that run nothing
  // ignore it.
  virtual void SetCallLimits(const CallLimits &limits) { (void)limits; }
  // Options for every later Checkpoint and Restore; backends that run no
  // CRIU ignore them.
  virtual void SetCriuOptions(const CriuOptions &options) { (void)options; }
};

// A new backend of the kind registered under `name`, initialised with
// `root`; an unknown name is logged and a runc backend is used. `env` is the
// environment the backend's runtime calls start from (the agent's own).
std::unique_ptr<RuntimeAPI> GetRuntime(const std::string &name, const std::string &root,
                                       const std::vector<std::string> &env);

}  // namespace tavik::runtime
