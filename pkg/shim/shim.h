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
  // The command line as given, program name included: what a pass-through
  // hands on and what a restore rewrites.
  std::vector<std::string> commandLine;
  // The environment every child of the command starts from: the agent's
  // own, with the pass-through mark once a handler runs.
  std::vector<std::string> env;

  // Chooses the runtime state root when "--root" was not given.
  void updateRoot();
};

// The namespace containerd's CRI plugin (Kubernetes) uses.
inline constexpr char kCRINamespace[] = "k8s.io";
using passthrough::kCheckpointPathEnv;
using passthrough::kPassThroughEnv;
inline constexpr char kAgentLogTag[] = "[tavik-agent] ";

// The whole flow of one invocation over `args` (program name included),
// started with the environment `env`.
Error ShimRun(const std::vector<std::string> &args, const std::vector<std::string> &env);

Result<shimArgs> initShimArgs(const std::vector<std::string> &args);

void initLogForShimCommand(const shimArgs &args);

// True for a create or start whose container's spec names no checkpoint:
// such a command needs nothing from the agent's configuration.
bool NamesNoCheckpoint(const shimArgs &args);

// Replaces the process image with the real runtime, handing on
// `command_line` (after its program name) and `env`; returns only on
// failure. Replaceable, for tests and for handlers that leave a command to
// runc.
using ExecRuntimeFunc =
    std::function<Error(const std::vector<std::string> &command_line, const std::vector<std::string> &env)>;
extern ExecRuntimeFunc execRuntime;

// The default execRuntime: the configured runtime binary ("runc" when
// empty).
Error ExecRealRuntime(const std::vector<std::string> &command_line, const std::vector<std::string> &env);

}  // namespace tavik::shim
