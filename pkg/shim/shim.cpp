#include "pkg/shim/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/config.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/spec.h"
#include "pkg/shim/start.h"

namespace tavik::shim {

ExecRuntimeFunc execRuntime = ExecRealRuntime;

bool NamesNoCheckpoint(const shimArgs &args) {
  if (args.cmd != screate && args.cmd != sstart) return false;
  std::string bundle = args.bundle;
  // The shim starts a container by id alone; runc's state under the root it
  // names knows the bundle.
  if (bundle.empty() && args.cmd == sstart && !args.root.empty()) {
    auto state = runtime::GetRuntime("runc", args.root, args.env)->State(args.containerID);
    if (state.ok()) bundle = state->Bundle;
  }
  if (bundle.empty()) return false;
  auto spec = readOCIConfig(bundle);
  if (!spec.ok()) return false;
  return !getEnvFromSpec(*spec, kSnapshotImagePathEnv).starts_with('/');
}

Error ExecRealRuntime(const std::vector<std::string> &command_line, const std::vector<std::string> &env) {
  std::vector<char *> envp;
  envp.reserve(env.size() + 1);
  for (const std::string &entry : env) envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);
  return passthrough::ExecRuntime(Config().RuntimeBinary, command_line, envp.data());
}

void initLogForShimCommand(const shimArgs &args) {
  std::string file = layout::CommandLog(args.ckptPath, osutil::BaseName(args.root), args.containerID);
  std::string dir = file.substr(0, file.rfind('/'));
  // Without its directory the command keeps logging where it already does.
  if (osutil::MkdirAll(dir, 0750)) return;
  glog::InitLog(kAgentLogTag, file);
}

Error ShimRun(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  // Started by a handled command of an agent, perhaps this very one as
  // "runc" ahead of the real runtime: never handle anything again.
  if (passthrough::Marked()) return execRuntime(args, env);
  auto parsed = initShimArgs(args);
  if (!parsed.ok()) return parsed.error();
  shimArgs &shim = *parsed;
  shim.env = env;
  // Pass-through: no configuration, no log file, nothing but the exec.
  if (shim.cmd == nullptr) return execRuntime(shim.commandLine, shim.env);
  // Every runtime call of a handled command (runc, and through it CRIU) and
  // its pass-through carry the mark, so an agent that such a call reaches,
  // this front installed as "runc" among them, passes it through instead of
  // starting the handlers again.
  shim.env = osutil::WithoutVariable(shim.env, kPassThroughEnv);
  shim.env.push_back(Sprintf("%s=1", kPassThroughEnv));

  Error config_err = initAgentConfig(layout::kAgentConfig);
  if (!config_err) config_err = Config().checkAndFormat();
  if (config_err) {
    // One bad file must not stop every container on the node: a plain
    // create or start needs nothing from it and goes to runc as it would
    // without the agent. The refusal stays in the shared log.
    if (!NamesNoCheckpoint(shim)) return config_err;
    glog::Infof("agent config refused: %v; container %s names no checkpoint, passing the command through to runc",
                config_err, shim.containerID);
    Config() = ShimConfig{};
    Config().SetDefault();
    return execRuntime(shim.commandLine, shim.env);
  }
  Config().WarnUnknownEngine();
  shim.updateRoot();
  initLogForShimCommand(shim);

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    glog::Infof("current working directory: %s", cwd);
  } else {
    glog::Infof("failed to get current working directory: %v", SysError("getwd", ""));
  }
  return shim.cmd(shim);
}

}  // namespace tavik::shim
