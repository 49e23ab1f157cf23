// The export of a container's root file system changes from containerd's
// overlayfs snapshots into location/rootfs-diff.tar.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/deadline.h"
#include "pkg/shim/rootfs/mount.h"
#include "pkg/shim/rootfs/snapshots_client.h"

namespace tavik::rootfs {

// Calls into the export for a caller whose container is held by a dump
// rather than paused (each may be empty): `ready` once the connection, the
// snapshot view and both mounts are made, returning when the container is
// held (an error ends the export); `written` once the changeset's bytes are
// all written, before the last of them are hashed, the file is made durable
// and the view released.
struct ExportHooks {
  std::function<Error()> ready;
  std::function<void()> written;
};

// The whole export of ContainerdRootfs::Checkpoint: file, connection, Stat,
// CreateDiff. Returns "sha256:<64 hex digits>" of the file's content. The
// stream is written to location/rootfs-diff.tar.partial and renamed to
// rootfs-diff.tar only once it is whole and on stable storage, so a
// rootfs-diff.tar is never a torn one. Every containerd call, the walk and
// the copy stop at `deadline`; the error then has ErrDeadlinePassed as its
// cause.
Result<std::string> ExportRootfsDiff(const std::string &socket, const std::string &location, const std::string &id,
                                     const std::string &ns, Deadline deadline = {}, const ExportHooks &hooks = {});

// Views the parent under the lower view key, held by a lease of `client`
// that expires a little after `deadline`, takes the mounts of `key`, and
// writes their changeset to `out` (a file descriptor). A view of ours left
// behind by an earlier export that was killed is removed and made again.
Result<std::string> CreateDiff(ContainerdClient &client, SnapshotService &service, int out, const std::string &parent,
                               const std::string &key, Deadline deadline = {}, const ExportHooks &hooks = {});

// Mounts both trees (the upper one read-only) in a mount namespace of the
// export's own, writes the changeset to `out` and returns the digest of
// exactly the bytes written.
Result<std::string> getRootfsIncre(const std::vector<Mount> &lower, const std::vector<Mount> &upper, int out,
                                   Deadline deadline = {}, const ExportHooks &hooks = {});

}  // namespace tavik::rootfs
