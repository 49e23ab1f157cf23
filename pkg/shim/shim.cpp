#include "pkg/shim/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/config.h"
#include "pkg/shim/runtime/runtime.h"

namespace tavik::shim {

std::function<Error()> execRuntime = [] { return ExecRealRuntime(Config().RuntimeBinary); };

Error ExecRealRuntime(const std::string &runtime_binary) {
  return passthrough::ExecRuntime(runtime_binary, runtime::CommandLine());
}

void initLogForShimCommand(const shimArgs &args) {
  std::string file = layout::CommandLog(args.ckptPath, osutil::BaseName(args.root), args.containerID);
  std::string dir = file.substr(0, file.rfind('/'));
  // Without its directory the command keeps logging where it already does.
  if (osutil::MkdirAll(dir, 0750)) return;
  glog::InitLog(kAgentLogTag, file);
}

Error ShimRun(const std::vector<std::string> &args) {
  // Started by a handled command of an agent, perhaps this very one as
  // "runc" ahead of the real runtime: never handle anything again.
  if (passthrough::Marked()) return execRuntime();
  auto parsed = initShimArgs(args);
  if (!parsed.ok()) return parsed.error();
  shimArgs &shim = *parsed;
  // Pass-through: no configuration, no log file, nothing but the exec.
  if (shim.cmd == nullptr) return execRuntime();

  if (Error err = initAgentConfig(layout::kAgentConfig)) return err;
  if (Error err = Config().checkAndFormat()) return err;
  shim.updateRoot();
  initLogForShimCommand(shim);

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    glog::Infof("current working directory: %s", cwd);
  } else {
    glog::Infof("failed to get current working directory: %v", SysError("getwd", ""));
  }
  // Every runtime call of the handler (runc, and through it CRIU) carries
  // the mark, so an agent that such a call reaches passes it through.
  if (::setenv(kPassThroughEnv, "1", 1) != 0) return SysError("setenv", kPassThroughEnv);
  return shim.cmd(shim);
}

}  // namespace tavik::shim
