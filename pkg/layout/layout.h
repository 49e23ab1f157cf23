// Where things live: the host paths both programs share, the container's
// restore directory, the files of a checkpoint location and the records of
// paused containers. Every path the agent, the daemon, the tests and the
// tools build comes from here, so a name changes in one place.
#pragma once

#include <string>
#include <string_view>

namespace tavik::layout {

// The program of the agent's handled commands, started by the agent's small
// front: beside the front (a build tree), else in the private directory of
// an installation, relative to the front's own directory.
inline constexpr char kAgentHandlersName[] = "tavik-agent-handlers";
inline constexpr char kAgentHandlersInstalledDir[] = "../lib/tavik";

// Host paths.
inline constexpr char kAgentConfig[] = "/etc/tavik-agent.json";
// The daemon's work directory unless its flag names another: relative
// checkpoint locations lie beneath it.
inline constexpr char kWorkDirDefault[] = "/var/lib/tavik";
// runc's state root under containerd's runc shim; one directory per
// containerd namespace below it.
inline constexpr char kRuntimeRootDefault[] = "/run/containerd/runc";
inline constexpr char kAgentLog[] = "/var/log/tavik-agent.log";
inline constexpr char kAgentLogRotated[] = "/var/log/tavik-agent.log.1";
inline constexpr char kRunDir[] = "/var/run/tavik";
inline constexpr char kPidFile[] = "/var/run/tavik/tavik.pid";
inline constexpr char kSocketPath[] = "/var/run/tavik/tavik.sock";
inline constexpr char kRestoreRoot[] = "/var/run/tavik/restore";
// One record per container that a checkpoint has paused and not yet resumed.
inline constexpr char kPausedDir[] = "/var/run/tavik/paused";

// CRIU's plug-in that holds a dump's stopped instant for the agent, beside
// the handlers' program; CRIU's own default plug-in directory; and the
// private directory of one checkpoint command (its process id): the socket
// the plug-in reports to and the plug-in directory handed to CRIU.
inline constexpr char kCriuGatePluginName[] = "libtavik_criu_gate.so";
// The archiver CRIU runs as "tar" for tmpfs mounts in a gated dump and in a
// restore, beside the handlers' program; linked as "tar" into a "bin"
// directory (the gate's, the restore directory's) put first on CRIU's PATH.
inline constexpr char kCriuTmpfsTarName[] = "tavik-tmpfs-tar";
inline constexpr char kCriuBinName[] = "bin";
inline constexpr char kCriuDefaultPluginDir[] = "/usr/lib/criu";
std::string CriuGateDir(long pid);
inline constexpr char kCriuGateSocketName[] = "s";
inline constexpr char kCriuGatePluginsName[] = "plugins";

// The restore directory of a container: "<restore root>/<root name>_<id>",
// where the root name is the last element of the runtime state root (the
// containerd namespace).
std::string RestoreDir(std::string_view root_name, std::string_view id);
// runc's restore work path inside it, built with "%s/%s_%s/work".
std::string RestoreWorkDir(std::string_view root_name, std::string_view id);
// What a restore hands CRIU beside the environment, in the restore
// directory: its configuration file, and the script that sets up the
// container's network namespace with the commands of the batch file.
std::string RestoreCriuConfig(std::string_view root_name, std::string_view id);
std::string RestoreNetworkScript(std::string_view root_name, std::string_view id);
std::string RestoreNetworkBatch(std::string_view root_name, std::string_view id);
// The gate that holds the restored processes at CRIU's post-restore action
// until the page data is verified: the script CRIU runs, and the FIFO on
// which the agent hands it the verdict.
std::string RestorePagesGateScript(std::string_view root_name, std::string_view id);
std::string RestorePagesGateFifo(std::string_view root_name, std::string_view id);
// The one action script CRIU is given, which hands each action to the
// scripts above that act on it.
std::string RestoreActionScript(std::string_view root_name, std::string_view id);
// The directory first on the restore's PATH, in the restore directory: CRIU
// finds the agent's tmpfs archiver there as its "tar".
std::string RestoreCriuBinDir(std::string_view root_name, std::string_view id);
// The agent's log file of a command: in the checkpoint location when there is
// one ("%s/tavik-agent.log"), else in the restore directory.
std::string CommandLog(std::string_view location, std::string_view root_name, std::string_view id);

// The pause record of container `id` under state root name `root_name`.
std::string PauseRecord(std::string_view root_name, std::string_view id);

// Names of the entries of a checkpoint location.
inline constexpr char kAgentLogName[] = "tavik-agent.log";
inline constexpr char kImageDirName[] = "image";
inline constexpr char kWorkDirName[] = "work";
inline constexpr char kDumpLogName[] = "dump.log";
// CRIU's lazy-pages server of a lazy restore, in the restore's work path:
// the socket's name is CRIU's own (its restore connects to it in its work
// directory), the log's is ours.
inline constexpr char kLazyPagesSocketName[] = "lazy-pages.socket";
inline constexpr char kLazyPagesLogName[] = "lazy-pages.log";
inline constexpr char kContainerIdName[] = "container.id";
inline constexpr char kRootfsDiffName[] = "rootfs-diff.tar";
// The diff while it is being written; renamed to kRootfsDiffName when whole.
inline constexpr char kRootfsDiffPartialName[] = "rootfs-diff.tar.partial";
inline constexpr char kRootfsDigestName[] = "rootfs-diff.digest";
inline constexpr char kExternalDiffName[] = "rootfs-external-diff.tar";
inline constexpr char kManifestName[] = "manifest.json";
// The container's network as it stood, and how its TCP connections were
// taken: what the restore sets up again.
inline constexpr char kNetworkName[] = "network.json";
// The manifest while it is written; renamed to kManifestName when whole.
inline constexpr char kManifestTempName[] = "manifest.json.tmp";

// Whether `name` is one of the entries above that the agent writes at the
// top of a location (the manifest included): a directory holding anything
// else is not a checkpoint's, and no tool may empty it.
bool IsLocationEntryName(std::string_view name);

// A checkpoint location and the paths of its entries (joined and cleaned).
class Location {
 public:
  explicit Location(std::string path) : path_(std::move(path)) {}
  const std::string &path() const { return path_; }
  std::string AgentLog() const;
  std::string ImageDir() const;        // CRIU's image files
  std::string WorkDir() const;         // image/work: CRIU's work files
  std::string DumpLog() const;         // image/work/dump.log
  std::string DumpCriuConfig() const;  // image/work/criu.conf: the dump's CRIU options
  std::string ContainerId() const;
  std::string RootfsDiff() const;
  std::string RootfsDiffPartial() const;
  std::string RootfsDigest() const;
  std::string Manifest() const;
  std::string ManifestTemp() const;
  std::string Network() const;
  // The remap target handed to CRIU: plain concatenation "%s/%s", not
  // cleaned, so both directions name the file exactly alike.
  std::string ExternalDiff() const;

 private:
  std::string path_;
};

}  // namespace tavik::layout
