#include "pkg/glog/glog.h"
#include "pkg/pause/pause.h"
#include "pkg/shim/checkpoint.h"
#include "pkg/shim/runtime_client.h"

namespace tavik::shim {
namespace {

// The container runs: a pause record of it, left by a checkpoint that could
// not resume it, has nothing more to say.
void ForgetPause(const shimArgs &args) {
  pause::Record r;
  r.id = args.containerID;
  r.root = args.root;
  if (Error err = pause::Remove(r)) glog::Infof("remove pause record err: %v", err);
}

}  // namespace

// Run by the daemon after it had to stop a checkpoint at its time limit, when
// the checkpoint's own resume may never have happened.
Error sresume(shimArgs &args) {
  const std::string &id = args.containerID;
  glog::Infof("begin resume for %s", id);
  auto rc = initRuntimeClient(id, args.root, args.env);
  if (!rc.ok()) {
    glog::Infof("init container err: %v", rc.error());
    return Errorf("failed to initialize runtime client: %w", rc.error());
  }
  auto state = rc->status(id);
  if (!state.ok()) {
    glog::Infof("failed to get container status: %v", state.error());
    return Errorf("failed to get container state: %w", state.error());
  }
  if (state->Status != "paused") {
    glog::Infof("container %s not paused (status=%s), skip resume", id, state->Status);
    ForgetPause(args);
    return {};
  }
  if (Error err = rc->resume(id)) {
    glog::Infof("resume container err: %v", err);
    return Errorf("failed to resume container: %w", err);
  }
  glog::Infof("resume container %s success", id);
  ForgetPause(args);
  return {};
}

}  // namespace tavik::shim
