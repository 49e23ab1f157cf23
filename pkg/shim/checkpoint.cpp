#include "pkg/shim/checkpoint.h"

#include <utility>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/config.h"
#include "pkg/shim/dump_log.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/runtime_client.h"

namespace tavik::shim {
namespace {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace

Error runtimeClient::checkpoint(const std::string &location, const std::string &id) {
  if (client == nullptr) return NewError("runtime client not init");
  if (Error err = updateCkptEnvs(location)) return err;
  if (Error err = client->Checkpoint(location, id)) return err;
  return checkDumpLogForNpuError(location);
}

Error rootfsCheckpoint(const shimArgs &args, const std::string &ns) {
  auto snapshot = rootfs::GetRootfsSnaptshot(Config().EngineName, Config().EngineSocket);
  auto digest = snapshot->Checkpoint(args.ckptPath, args.containerID, ns, rootfs::kNoDeadline);
  if (!digest.ok()) {
    glog::Infof("Cannot create containerd rootfs diff, error: %v", digest.error());
    return digest.error();
  }
  if (Error err = osutil::WriteFile(layout::Location(args.ckptPath).RootfsDigest(), *digest, 0640)) {
    glog::Infof("Create rootfs digest file: %s, err: %v", *digest, err);
    return err;
  }
  return {};
}

Error scheckpoint(shimArgs &args) {
  const std::string &id = args.containerID;
  glog::Infof("begin checkpoint for %s", id);
  auto rc = initRuntimeClient(id, args.root);
  if (!rc.ok()) {
    glog::Infof("init container err: %v", rc.error());
    return rc.error();
  }
  // Loading the rootfs plug-in takes long enough to matter inside the frozen
  // window, so it happens first. A failure here shows again, with its log
  // line, at the rootfs step, which is where the command reports it.
  if (Config().EngineName != "mock") (void)rootfs::Preload();
  if (Error err = rc->pause(id)) {
    glog::Infof("pause container err: %v", err);
    return err;
  }

  Error result;
  {
    // From the pause on, every way out lets the container run again.
    ScopeExit resume([&] {
      Error err = rc->resume(id);
      if (!err) return;
      glog::Infof("resume container: %s failed: %v", id, err);
      if (result) {
        result = Errorf("original err: %v and resume err: %v", result, err);
      } else {
        // The checkpoint is complete and stays, but a caller told "success"
        // would leave its container frozen.
        result = Errorf("checkpoint of %s written to %s, but the container could not be resumed: %w", id, args.ckptPath,
                        err);
      }
    });
    // Both the dump and the export must see the same frozen state.
    if (Error err = rc->checkpoint(args.ckptPath, id)) {
      glog::Infof("runtime checkpoint err: %v", err);
      result = err;
    } else if (Error err = rootfsCheckpoint(args, osutil::BaseName(args.root))) {
      glog::Infof("rootfs checkpoint err: %v", err);
      result = err;
    }
  }
  return result;
}

}  // namespace tavik::shim
