// A client of containerd's snapshots service (version 1) over its Unix
// socket: the four calls the export makes, each carrying the namespace as the
// "containerd-namespace" request metadata, and the leases service (version 1)
// that holds the export's view while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/deadline.h"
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
  // Makes the read-only view `key` of `parent` and returns its mounts; with a
  // lease id the view belongs to that lease ("containerd-lease" metadata).
  virtual Result<std::vector<Mount>> View(const std::string &key, const std::string &parent,
                                          const std::string &lease) = 0;
  virtual Result<std::vector<Mount>> Mounts(const std::string &key) = 0;
  virtual Error Remove(const std::string &key) = 0;
};

// A connection to containerd bound to one namespace. Released by Cancel()
// (requests in flight end) and then Close() (the channel goes); the
// destructor does both. Every call waits at most until the deadline, and
// one that it cuts short fails with ErrDeadlinePassed as its cause.
class ContainerdClient {
 public:
  virtual ~ContainerdClient() = default;
  virtual std::unique_ptr<rootfs::SnapshotService> SnapshotService(const std::string &snapshotter) = 0;
  // Takes effect for every later call of this client and its services.
  virtual void SetDeadline(Deadline deadline) = 0;
  // A lease that containerd's garbage collector drops on its own once
  // `expire` has passed ("containerd.io/gc.expire"); returns its id.
  virtual Result<std::string> CreateLease(std::chrono::system_clock::time_point expire) = 0;
  virtual Error DeleteLease(const std::string &id) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
};

// Connects to the containerd socket at `address` ("unix://" prefix allowed):
// the socket must be readable and writable for the effective ids
// ("access containerd socket %q, err: %v"), then the connection must be ready
// within 10 seconds, or by the deadline when that comes first ("failed to
// dial %q: %w"). The client's calls are bounded by the same deadline.
Result<std::unique_ptr<ContainerdClient>> newContainerdClient(const std::string &ns, const std::string &address,
                                                              Deadline deadline = {});

// newContainerdClient with the failure logged.
Result<std::unique_ptr<ContainerdClient>> getSnapshotClient(const std::string &socket, const std::string &ns,
                                                            Deadline deadline = {});

}  // namespace tavik::rootfs
