// The export of a container's root file system changes from containerd's
// overlayfs snapshots into location/rootfs-diff.tar.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/mount.h"
#include "pkg/shim/rootfs/snapshots_client.h"

namespace tavik::rootfs {

// The whole export of ContainerdRootfs::Checkpoint: file, connection, Stat,
// CreateDiff. Returns "sha256:<64 hex digits>" of the file's content.
Result<std::string> ExportRootfsDiff(const std::string &socket, const std::string &location, const std::string &id,
                                     const std::string &ns);

// Views the parent under the lower view key, takes the mounts of `key`, and
// writes their changeset to `out` (a file descriptor). A view of ours left
// behind by an earlier export that was killed is removed and made again.
Result<std::string> CreateDiff(SnapshotService &service, int out, const std::string &parent, const std::string &key);

// Mounts both trees (the upper one read-only), writes the changeset to `out`
// and returns the digest of exactly the bytes written.
Result<std::string> getRootfsIncre(const std::vector<Mount> &lower, const std::vector<Mount> &upper, int out);

}  // namespace tavik::rootfs
