// The agent's process flow: command-line parsing, dispatch to a handler or
// pass-through to the real runtime, the state root and the per-command log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/passthrough/passthrough.h"

namespace tavik::shim {

struct shimArgs;
using execCmd = Error (*)(shimArgs &);

struct shimArgs {
  std::string bundle;
  execCmd cmd = nullptr;  // none: pass-through
  std::string containerID;
  std::string ckptPath;
  std::string root;

  // Chooses the runtime state root when "--root" was not given.
  void updateRoot();
};

// The namespace containerd's CRI plugin (Kubernetes) uses.
inline constexpr char kCRINamespace[] = "k8s.io";
using passthrough::kCheckpointPathEnv;
using passthrough::kPassThroughEnv;
inline constexpr char kAgentLogTag[] = "[tavik-agent] ";

// The whole flow of one invocation over `args` (program name included).
Error ShimRun(const std::vector<std::string> &args);

Result<shimArgs> initShimArgs(const std::vector<std::string> &args);

void initLogForShimCommand(const shimArgs &args);

// True for a create or start whose container's spec names no checkpoint:
// such a command needs nothing from the agent's configuration.
bool namesNoCheckpoint(const shimArgs &args);

// Replaces the process image with the real runtime; returns only on failure.
// Replaceable, for tests and for handlers that leave a command to runc.
extern std::function<Error()> execRuntime;

// The default execRuntime. `runtime_binary` empty means "runc".
Error ExecRealRuntime(const std::string &runtime_binary);

}  // namespace tavik::shim
