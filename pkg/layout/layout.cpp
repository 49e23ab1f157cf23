/*
 * Builds the path strings of layout.h: the per-container restore directory and its files, a
 * command's agent log, the gate directory, pause records and the entries of a checkpoint Location.
 * Restore, gate and pause paths are plain Sprintf concatenation and are not cleaned. Most Location
 * paths go through osutil::JoinPath, which cleans them; ExternalDiff is the exception.
 */
#include "pkg/layout/layout.h"

#include "pkg/errors/format.h"
#include "pkg/osutil/osutil.h"

namespace tavik::layout {

// Example: root name "k8s.io" and id "c1" give "/var/run/tavik/restore/k8s.io_c1".
std::string RestoreDir(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/%s_%s", kRestoreRoot, root_name, id);
}

// Repeats RestoreDir's pattern instead of calling it, so a change to one pattern must be made in
// the other.
std::string RestoreWorkDir(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/%s_%s/work", kRestoreRoot, root_name, id);
}

// This and the builders below append a fixed file name to RestoreDir, e.g.
// ".../k8s.io_c1/criu.conf".
std::string RestoreCriuConfig(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/criu.conf", RestoreDir(root_name, id));
}

std::string RestoreActionScript(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/actions.sh", RestoreDir(root_name, id));
}
std::string RestorePagesGateScript(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/pages-gate.sh", RestoreDir(root_name, id));
}

std::string RestorePagesGateFifo(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/pages-gate.fifo", RestoreDir(root_name, id));
}

std::string RestoreCriuBinDir(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/%s", RestoreDir(root_name, id), kCriuBinName);
}

std::string RestoreNetworkScript(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/network.sh", RestoreDir(root_name, id));
}

std::string RestoreNetworkBatch(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/network.batch", RestoreDir(root_name, id));
}

// Example: location "/data/cp" gives "/data/cp/tavik-agent.log"; an empty location gives
// ".../k8s.io_c1/tavik-agent.log" under the restore root.
std::string CommandLog(std::string_view location, std::string_view root_name, std::string_view id) {
  if (!location.empty()) return Sprintf("%s/%s", location, kAgentLogName);
  return Sprintf("%s/%s", RestoreDir(root_name, id), kAgentLogName);
}

// Example: pid 1234 gives "/var/run/tavik/gate-1234".
std::string CriuGateDir(long pid) { return Sprintf("%s/gate-%d", kRunDir, pid); }

// The same "<root name>_<id>" name as the restore directory, but under the paused directory.
std::string PauseRecord(std::string_view root_name, std::string_view id) {
  return Sprintf("%s/%s_%s", kPausedDir, root_name, id);
}

// Cleaning makes "/data/cp/" and "/data/cp" both give "/data/cp/tavik-agent.log".
std::string Location::AgentLog() const { return osutil::JoinPath(path_, kAgentLogName); }
std::string Location::ImageDir() const { return osutil::JoinPath(path_, kImageDirName); }
// Each builds on the one above: "/data/cp" gives "/data/cp/image/work", and DumpLog
// "/data/cp/image/work/dump.log".
std::string Location::WorkDir() const { return osutil::JoinPath(ImageDir(), kWorkDirName); }
std::string Location::DumpLog() const { return osutil::JoinPath(WorkDir(), kDumpLogName); }
std::string Location::DumpCriuConfig() const { return osutil::JoinPath(WorkDir(), "criu.conf"); }
std::string Location::ContainerId() const { return osutil::JoinPath(path_, kContainerIdName); }
std::string Location::RootfsDiff() const { return osutil::JoinPath(path_, kRootfsDiffName); }
std::string Location::RootfsDiffPartial() const { return osutil::JoinPath(path_, kRootfsDiffPartialName); }
std::string Location::RootfsDigest() const { return osutil::JoinPath(path_, kRootfsDigestName); }
std::string Location::Manifest() const { return osutil::JoinPath(path_, kManifestName); }
std::string Location::ManifestTemp() const { return osutil::JoinPath(path_, kManifestTempName); }
std::string Location::Network() const { return osutil::JoinPath(path_, kNetworkName); }
// Not cleaned: "/data/cp/" gives "/data/cp//rootfs-external-diff.tar", where JoinPath would give a
// single slash.
std::string Location::ExternalDiff() const { return Sprintf("%s/%s", path_, kExternalDiffName); }

// Exact comparison against the ten top-level names. The work, dump-log and lazy-pages names are
// not listed, since they lie below image or in a restore's work path.
bool IsLocationEntryName(std::string_view name) {
  for (const char *own : {kAgentLogName, kImageDirName, kContainerIdName, kRootfsDiffName, kRootfsDiffPartialName,
                          kRootfsDigestName, kExternalDiffName, kManifestName, kNetworkName, kManifestTempName}) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace tavik::layout
