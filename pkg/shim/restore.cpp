#include "pkg/shim/restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/agent_files.h"
#include "pkg/shim/config.h"
#include "pkg/shim/criu_config.h"
#include "pkg/shim/criu_env.h"
#include "pkg/shim/dump_log.h"
#include "pkg/shim/location_trust.h"
#include "pkg/shim/manifest.h"
#include "pkg/shim/network_setup.h"
#include "pkg/shim/pages_gate.h"
#include "pkg/shim/restore_files.h"
#include "pkg/shim/restore_volume.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/runtime_client.h"

namespace tavik::shim {
namespace {

// Where a restore's time went, for the log: an operator whose restores are
// slow sees which step to look at.
class RestoreSteps {
 public:
  void Mark(const char *step) {
    auto now = std::chrono::steady_clock::now();
    text_ +=
        Sprintf("%s%s %d ms", text_.empty() ? "" : ", ", step,
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count()));
    last_ = now;
  }
  const std::string &Text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

Error InvalidImagePath(const std::string &message, const std::string &id) {
  glog::Infof("FATAL: %s (container %s)", message, id);
  return Errorf("invalid snapshot config: %s", message);
}

}  // namespace

Error CheckCheckpoint(const std::string &image_path, std::vector<ManifestFile> *gated) {
  if (Error err = CheckLocationTrust(image_path)) return err;
  auto manifest = ReadManifest(image_path);
  if (!manifest.ok()) return manifest.error();
  if (!manifest->has_value()) {
    // Made before checkpoints carried a manifest: the digest of the rootfs
    // changes, checked as they are applied, is all there is to go on.
    glog::Infof("checkpoint %s has no manifest, relying on the rootfs digest alone", image_path);
    return {};
  }
  return VerifyManifest(image_path, **manifest, IsGatedPages, gated);
}

Result<std::string> validateSnapshotImagePath(const std::string &value, const std::string &id) {
  if (value.empty()) {
    glog::Infof("Image path not set, skipping snapshot restore for container %s", id);
    return std::string();
  }
  if (value[0] != '/') {
    glog::Infof("Image path is not absolute: %q, skipping snapshot restore for container %s", value, id);
    return std::string();
  }
  std::string path = osutil::CleanPath(value);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return InvalidImagePath(Sprintf("snapshot image path does not exist: %s", path), id);
    Error err = SysError("stat", path);
    glog::Infof("Failed to stat snapshot path %q for container %s: %v", path, id, err);
    return Errorf("failed to access snapshot path %q: %w", path, err);
  }
  if (!S_ISDIR(st.st_mode)) return InvalidImagePath(Sprintf("snapshot image path is not a directory: %s", path), id);
  return path;
}

std::vector<std::string> BuildRestoreEnv(const Spec &spec, const std::optional<AddressPair> &address,
                                         const std::string &image_path) {
  std::string level = parseCRIULogLevel(getEnvFromSpec(spec, kCriuLogLevel));
  std::vector<std::string> env{
      Sprintf("%s=130", kCriuFault),
      Sprintf("%s=1", kCriuCallByTavik),
      Sprintf("%s=%s", kCriuLogLevel, level),
  };
  glog::Infof("CRIU_LOG_LEVEL has been set to %s", level);
  if (address && !address->ipv4.empty()) env.push_back(Sprintf("%s=%s", "INETSK_LOCAL_IPV4_KEY", address->ipv4));
  std::string source = findDevShmMountSource(spec.mounts);
  if (source.empty()) {
    glog::Infof("Skipping /dev/shm remap: no external shm mountpoint found");
    return env;
  }
  // Plain concatenation, as on the checkpoint side: both name the same file.
  std::string destination = layout::Location(image_path).ExternalDiff();
  glog::Infof("SNAPSHOT_LINK_REMAP_SRC=%s,SNAPSHOT_LINK_REMAP_DST=%s", source, destination);
  env.push_back(Sprintf("SNAPSHOT_LINK_REMAP_SRC=%s", source));
  env.push_back(Sprintf("SNAPSHOT_LINK_REMAP_DST=%s", destination));
  return env;
}

Error rootfsRestore(const std::string &image_path, const std::string &rootfs) {
  auto backend = rootfs::GetRootfsSnaptshot(Config().EngineName, Config().EngineSocket);
  if (Error err = backend->Restore(image_path, rootfs, "")) {
    glog::Infof("Cannot apply containerd rootfs diff, error: %v", err);
    return err;
  }
  return {};
}

Error screate(shimArgs &args) {
  if (args.bundle.empty()) return NewError("restore require bundle");
  const std::string root_name = osutil::BaseName(args.root);
  auto spec = readOCIConfig(args.bundle);
  if (!spec.ok()) return spec.error();
  const std::string rootfs = osutil::JoinPath(args.bundle, spec->root_path);

  auto image_path = validateSnapshotImagePath(getEnvFromSpec(*spec, kSnapshotImagePathEnv), args.containerID);
  if (!image_path.ok()) return Errorf("image path validation failed: %w", image_path.error());
  if (image_path->empty()) return execRuntime(args.commandLine, args.env);

  // Without these sections there is no root file system to apply the saved
  // changes to, and no namespaces to look for the container's address in:
  // refuse before anything on disk changes.
  if (!spec->has_root) return Errorf("spec of container %s has no root section, cannot restore", args.containerID);
  if (!spec->has_linux) return Errorf("spec of container %s has no linux section, cannot restore", args.containerID);

  glog::Infof("Valid image path found: %s, begin restore for %s", *image_path, args.containerID);
  RestoreSteps steps;
  std::vector<ManifestFile> gated;
  if (Error err = CheckCheckpoint(*image_path, &gated)) {
    glog::Infof("checkpoint %s refused: %v", *image_path, err);
    return err;
  }
  steps.Mark("manifest");
  auto address = getContainerNewIP(args.containerID, *spec);
  if (!address.ok()) {
    glog::Infof("Failed to get container network IP for %s: %v", args.containerID, address.error());
    return Errorf("prepare container image path failed: %v", address.error());
  }
  std::vector<std::string> env = BuildRestoreEnv(*spec, *address, *image_path);
  auto network = prepareRestoreNetwork(*spec, *image_path, root_name, args.containerID);
  if (!network.ok()) return network.error();
  env.insert(env.end(), network->env.begin(), network->env.end());
  RestoreActions actions;
  if (!network->script.empty()) actions.Add("setup-namespaces", network->script);
  steps.Mark("address and network");
  // From here on the pages images are hashed beside the rest of the
  // restore; the restored processes wait for the verdict before they run.
  std::unique_ptr<PagesGate> gate;
  if (!gated.empty()) {
    auto started = PagesGate::Start(*image_path, gated, root_name, args.containerID, Config().RestoreLimit());
    if (started.ok()) {
      gate = std::move(*started);
    } else {
      glog::Infof("pages of %s verified before the restore: %v", *image_path, started.error());
    }
    if (gate) {
      actions.Add("post-restore", gate->Script());
    } else if (Error err = VerifyFiles(*image_path, gated)) {
      glog::Infof("checkpoint %s refused: %v", *image_path, err);
      return err;
    }
  }
  if (Error err = actions.Install(root_name, args.containerID, env)) return err;

  // Every refusal is behind us; from here on the disk changes, files first,
  // runc last.
  glog::Infof("Restoring rootfs from image path: %s", *image_path);
  if (Error err = rootfsRestore(*image_path, rootfs)) return err;
  if (Error err = createFlagFile(*spec, rootfs)) return err;
  if (Error err = prepareLogfile(args.bundle)) {
    glog::Infof("Failed to prepare log.json in bundle %s: %v", args.bundle, err);
    return err;
  }
  // CRIU extracts every tmpfs mount of the image with the "tar" on its PATH:
  // the agent's archiver does it in one process, not GNU tar and gzip.
  auto tar_path =
      LinkTmpfsTar(layout::RestoreCriuBinDir(root_name, args.containerID), osutil::LookupIn(args.env, "PATH"));
  if (!tar_path.ok()) {
    glog::Infof("restore of %s extracts tmpfs mounts with the system's tar: %v", args.containerID, tar_path.error());
  } else if (!tar_path->empty()) {
    env.push_back(*tar_path);
  }
  steps.Mark("rootfs and files");

  auto backend = getRuntime(Config().RuntimeBinary, Config().RuntimeRoot, args.env);
  // A damaged image can keep CRIU busy for ever; the shim, and the node's
  // user, get an answer within the configured limit.
  runtime::CallLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + Config().RestoreLimit();
  backend->SetCallLimits(limits);
  runtime::CriuOptions criu = network->criu;
  criu.lazy_pages = Config().LazyPagesOn();
  backend->SetCriuOptions(criu);
  Error restored = backend->Restore(*image_path, args.containerID, root_name, args.commandLine, env);
  if (gate) {
    // CRIU's restore failed at the gate when the pages did not match: that
    // is the cause to tell.
    if (Error verdict = gate->Verdict()) {
      glog::Infof("checkpoint %s refused: %v", *image_path, verdict);
      if (restored) return verdict;
      // The gate's script failing aborts CRIU's restore; a restore that
      // succeeded all the same did not run it: fail the create.
      return Errorf("restore of %s went past its pages check: %w", args.containerID, verdict);
    }
  }
  if (Error err = restored) {
    std::string excerpt = readRuntimeLog(osutil::JoinPath(args.bundle, "log.json"));
    glog::Infof("runtime restore for %s failed: %v, log: %s", args.containerID, err, excerpt);
    const std::string criu_log = layout::RestoreWorkDir(root_name, args.containerID) + "/restore.log";
    Error volume = explainVolumeFailure(err, *spec, firstCriuError(criu_log));
    return volume == err ? withCriuCause(err, criu_log) : volume;
  }
  steps.Mark("runc restore");
  glog::Infof("restore of %s took %s", args.containerID, steps.Text());
  return {};
}

}  // namespace tavik::shim
