// Rootfs backends: export of a container's root file system changes into a
// changeset tar, and its application on restore, picked by engine name from a
// registry ("containerd", "mock").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// A Checkpoint without a deadline.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

// For an export that a dump holds the container for instead of a pause
// (each may be empty): `ready` is called once everything that does not need
// the container held is done and returns when it is held (an error ends the
// export); `written` once every byte of the changeset is written, after
// which the container may run again while the file is hashed to its end and
// made durable.
struct ExportPhases {
  std::function<Error()> ready;
  std::function<void()> written;
};

class RootfsSnapshot {
 public:
  virtual ~RootfsSnapshot() = default;
  // Writes location/rootfs-diff.tar from snapshot `id` in containerd
  // namespace `ns`; returns "sha256:" and 64 hex digits of the file (the
  // mock backend returns an empty digest). The container is frozen
  // meanwhile: every wait on containerd, the walk and the copy stop at
  // `deadline` (the end of the frozen window, kNoDeadline for none) and the
  // error then says that the frozen deadline passed.
  virtual Result<std::string> Checkpoint(const std::string &location, const std::string &id, const std::string &ns,
                                         std::chrono::steady_clock::time_point deadline,
                                         const ExportPhases &phases = {}) = 0;
  // Applies image_path/rootfs-diff.tar onto `target`. `ns`, the containerd
  // namespace as for Checkpoint, is passed empty by every caller and read by
  // no backend: the apply works on the local file system only.
  virtual Error Restore(const std::string &image_path, const std::string &target, const std::string &ns) = 0;
};

// Never fails: an unknown engine is logged and containerd on its default
// socket is used.
std::unique_ptr<RootfsSnapshot> GetRootfsSnaptshot(const std::string &engine, const std::string &socket);

// The containerd backend. Its work (gRPC, tar, SHA-256) lives in the plug-in
// libtavik_rootfs_containerd.so, loaded on first use from the directory of
// this executable, else from ../lib/tavik/ beside it.
std::unique_ptr<RootfsSnapshot> NewContainerdRootfs(const std::string &socket);
std::unique_ptr<RootfsSnapshot> NewMockRootfs(const std::string &socket);

// Loads the containerd plug-in now instead of at the first Checkpoint or
// Restore, so that a checkpoint pays for loading it before it pauses the
// container. Loading happens once per process; later calls return the first
// result. Fails with "load rootfs plug-in <path>: <dlerror text>".
Error Preload();

struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;  // "sha256:" and 64 lower-case hex digits
};

// Size and SHA-256 of the file at `path` (a final symbolic link is refused),
// computed by the containerd plug-in, which carries the hashing code.
Result<FileDigest> HashFile(const std::string &path);

}  // namespace tavik::rootfs
