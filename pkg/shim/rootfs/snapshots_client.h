// A client of containerd's snapshots service (version 1) over its Unix
// socket: the four calls the export makes, each carrying the namespace as the
// "containerd-namespace" request metadata.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/mount.h"

namespace tavik::rootfs {

// The cause of a failed call that containerd answered with ALREADY_EXISTS
// (the error's text stays containerd's message).
extern const Error ErrSnapshotExists;

// The snapshots service of one snapshotter ("overlayfs").
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
  // The snapshot's parent name (empty for a snapshot without one).
  virtual Result<std::string> Stat(const std::string &key) = 0;
  // Makes the read-only view `key` of `parent` and returns its mounts.
  virtual Result<std::vector<Mount>> View(const std::string &key, const std::string &parent) = 0;
  virtual Result<std::vector<Mount>> Mounts(const std::string &key) = 0;
  virtual Error Remove(const std::string &key) = 0;
};

// A connection to containerd bound to one namespace. Released by Cancel()
// (requests in flight end) and then Close() (the channel goes); the
// destructor does both.
class ContainerdClient {
 public:
  virtual ~ContainerdClient() = default;
  virtual std::unique_ptr<rootfs::SnapshotService> SnapshotService(const std::string &snapshotter) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
};

// Connects to the containerd socket at `address` ("unix://" prefix allowed):
// the socket must be readable and writable for the effective ids
// ("access containerd socket %q, err: %v"), then the connection must be ready
// within 10 seconds ("failed to dial %q: %w").
Result<std::unique_ptr<ContainerdClient>> newContainerdClient(const std::string &ns, const std::string &address);

// newContainerdClient with the failure logged.
Result<std::unique_ptr<ContainerdClient>> getSnapshotClient(const std::string &socket, const std::string &ns);

}  // namespace tavik::rootfs
