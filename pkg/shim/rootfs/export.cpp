#include "pkg/shim/rootfs/export.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <thread>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/append_digest.h"
#include "pkg/shim/rootfs/change_writer.h"
#include "pkg/shim/rootfs/log.h"

namespace tavik::rootfs {

using osutil::UniqueFd;
namespace {

constexpr char kSnapshotter[] = "overlayfs";
// How long the view's lease outlives the deadline: containerd may collect
// the view of a killed export soon after the frozen window has ended.
constexpr auto kLeaseBeyondDeadline = std::chrono::seconds(60);
// The lease of an export without a deadline.
constexpr auto kLeaseWithoutDeadline = std::chrono::hours(1);
// What the clean-up calls may still take once the deadline has passed: the
// view and the lease expire anyway, the container must not wait for them.
constexpr auto kCleanupAfterDeadline = std::chrono::seconds(1);

// Moves the calling thread into a mount namespace of its own whose mounts
// propagate nowhere, so that the export's mounts vanish with the thread or
// with the process, however either ends.
Error EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return Errorf("failed to make a private mount namespace: %w", SysError("unshare", ""));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errorf("failed to make a private mount namespace: %w", SysError("mount", "/"));
  }
  return {};
}

Result<std::string> MountAndWrite(const std::vector<Mount> &lower, const std::vector<Mount> &upper, int out,
                                  Deadline deadline, const ExportHooks &hooks) {
  std::string digest;
  Error err = WithTempMounts(lower, [&](const std::string &lower_root) -> Error {
    Logf("Mounted lower snapshot to temp dir, path: %s", lower_root);
    return WithTempMounts(ReadOnlyMounts(upper), [&](const std::string &upper_root) -> Error {
      Logf("Mounted upper snapshot to temp dir, path: %s", upper_root);
      if (hooks.ready) {
        if (Error err = hooks.ready()) return err;
      }
      Logf("Start writing rootfs-diff, lowerRoot: %s, upperRoot: %s", lower_root, upper_root);
      // Only the writing happens while the tasks are held; the bytes are
      // hashed from the file beside it, and the rest once they run again.
      AppendDigest sha(out);
      Error write_err = WriteDiff(
          lower_root, upper_root,
          [&](const void *data, std::size_t size) -> Error {
            if (Error e = osutil::WriteAll(out, {static_cast<const char *>(data), size}, "")) return e;
            sha.Appended(size);
            return {};
          },
          deadline);
      if (write_err) {
        Logf("Failed to write compressed diff, error: %v", write_err);
        return write_err;
      }
      if (hooks.written) hooks.written();
      auto hashed = sha.Finish();
      if (!hashed.ok()) {
        Logf("Failed to hash rootfs-diff, error: %v", hashed.error());
        return Errorf("hash rootfs diff: %w", hashed.error());
      }
      digest = *hashed;
      Logf("Diff written successfully, digest: %s", digest);
      return {};
    });
  });
  if (err) return err;
  return digest;
}

// Gives the clean-up calls a short bound of their own once the deadline has
// passed, so that a containerd that stopped answering costs little more.
void BoundCleanup(ContainerdClient &client, Deadline deadline) {
  if (deadline.Passed()) client.SetDeadline(Deadline(Deadline::Clock::now() + kCleanupAfterDeadline));
}

// Makes the stream at `partial` durable and gives it its final name.
Error Publish(int fd, const std::string &partial, const std::string &dst, const std::string &location) {
  if (::fsync(fd) != 0) return SysError("fsync", partial);
  if (::rename(partial.c_str(), dst.c_str()) != 0) return SysError("rename", partial);
  // The new name itself must survive a crash too.
  UniqueFd dir(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return SysError("open", location);
  if (::fsync(dir.get()) != 0) return SysError("fsync", location);
  return {};
}

}  // namespace

Result<std::string> getRootfsIncre(const std::vector<Mount> &lower, const std::vector<Mount> &upper, int out,
                                   Deadline deadline, const ExportHooks &hooks) {
  // unshare(CLONE_NEWNS) moves only the calling thread, and the tree walkers
  // started below inherit its namespace: a thread of our own keeps the
  // caller's thread where it was, and the namespace, with anything still
  // mounted in it, goes when this thread ends.
  Result<std::string> result = NewError("rootfs export did not run");
  std::thread worker([&] {
    try {
      if (Error err = EnterPrivateMountNamespace()) {
        result = err;
        return;
      }
      result = MountAndWrite(lower, upper, out, deadline, hooks);
    } catch (const std::exception &e) {
      result = NewError(std::string("rootfs export: ") + e.what());
    }
  });
  worker.join();
  return result;
}

Result<std::string> CreateDiff(ContainerdClient &client, SnapshotService &service, int out, const std::string &parent,
                               const std::string &key, Deadline deadline, const ExportHooks &hooks) {
  const std::string view_key = Sprintf("tavik-agent-%s-lower-key", key);
  // The view is held by a lease for the export's lifetime, so containerd's
  // garbage collector cannot take it mid-export; the lease of a killed
  // export expires on its own.
  auto expire = deadline.none() ? std::chrono::system_clock::now() + kLeaseWithoutDeadline
                                : deadline.WallTime() + kLeaseBeyondDeadline;
  auto lease = client.CreateLease(expire);
  if (!lease.ok()) return lease.error();
  osutil::ScopeExit delete_lease([&client, &id = *lease, deadline] {
    BoundCleanup(client, deadline);
    (void)client.DeleteLease(id);
  });

  auto lower = service.View(view_key, parent, *lease);
  if (!lower.ok() && Is(lower.error(), ErrSnapshotExists)) {
    // Only an export of ours makes this key; one that was killed leaves it
    // behind, and containerd would refuse every later export of this
    // container until it goes.
    Logf("Removing lower snapshot view %s left by an earlier export", view_key);
    (void)service.Remove(view_key);
    lower = service.View(view_key, parent, *lease);
  }
  if (!lower.ok()) return lower.error();
  osutil::ScopeExit remove_view([&client, &service, &view_key, deadline] {
    BoundCleanup(client, deadline);
    (void)service.Remove(view_key);
  });
  Logf("Got lower snapshot mount, Mount: %s", MountsText(*lower));

  auto upper = service.Mounts(key);
  if (!upper.ok()) return upper.error();
  Logf("Got upper snapshot mount, Mount: %s", MountsText(*upper));
  return getRootfsIncre(*lower, *upper, out, deadline, hooks);
}

Result<std::string> ExportRootfsDiff(const std::string &socket, const std::string &location, const std::string &id,
                                     const std::string &ns, Deadline deadline, const ExportHooks &hooks) {
  const layout::Location loc(location);
  const std::string dst = loc.RootfsDiff();
  const std::string partial = loc.RootfsDiffPartial();
  Logf("Exporting rootfs diff to tar, dst: %v", dst);
  UniqueFd file(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) {
    Error err = SysError("open", partial);
    Logf("Cannot create file dst: %s, error: %v", partial, err);
    return err;
  }

  auto client = getSnapshotClient(socket, ns, deadline);
  if (!client.ok()) return client.error();
  // Released on every way out: requests first, then the connection.
  osutil::ScopeExit release([&connection = **client] {
    connection.Cancel();
    connection.Close();
  });

  auto service = (*client)->SnapshotService(kSnapshotter);
  auto parent = service->Stat(id);
  if (!parent.ok()) {
    Logf("Cannot get snapshot info, error: %v", parent.error());
    return parent.error();
  }
  auto digest = CreateDiff(**client, *service, file.get(), *parent, id, deadline, hooks);
  if (!digest.ok()) return digest;
  if (Error err = Publish(file.get(), partial, dst, location)) {
    Logf("Cannot publish rootfs diff %s, error: %v", dst, err);
    return err;
  }
  return digest;
}

}  // namespace tavik::rootfs
