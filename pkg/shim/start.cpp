#include "pkg/shim/start.h"

#include "pkg/glog/glog.h"
#include "pkg/shim/config.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

Error sstart(shimArgs &args) {
  std::string bundle = args.bundle;
  if (bundle.empty()) {
    // containerd's shim starts a container by id alone; runc's state knows
    // where its bundle is. The state root is the one in effect for this
    // command, not the configured one.
    auto backend = runtime::GetRuntime(Config().RuntimeBinary, args.root, args.env);
    auto state = backend->State(args.containerID);
    if (state.ok()) bundle = state->Bundle;
    glog::Infof("sstart args - containerID: %s, root: %s, bundle: %s", args.containerID, args.root, bundle);
  }
  auto spec = readOCIConfig(bundle);
  if (!spec.ok()) {
    glog::Infof("ignore get checkpoint path of %s error: %v", args.containerID, spec.error());
    return execRuntime(args.commandLine, args.env);
  }
  // Only an absolute path made the create a restore; that container already
  // runs, so there is nothing left to start.
  if (getEnvFromSpec(*spec, kSnapshotImagePathEnv).starts_with('/')) {
    glog::Infof("ignore start cmd for %s, because current is restore", args.containerID);
    return {};
  }
  return execRuntime(args.commandLine, args.env);
}

}  // namespace tavik::shim
