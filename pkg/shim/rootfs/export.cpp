#include "pkg/shim/rootfs/export.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/change_writer.h"
#include "pkg/shim/rootfs/log.h"

namespace tavik::rootfs {

using osutil::UniqueFd;
namespace {

constexpr char kSnapshotter[] = "overlayfs";

Error WriteAll(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

struct DigestFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> getRootfsIncre(const std::vector<Mount> &lower, const std::vector<Mount> &upper, int out) {
  std::string digest;
  Error err = WithTempMounts(lower, [&](const std::string &lower_root) -> Error {
    Logf("Mounted lower snapshot to temp dir, path: %s", lower_root);
    return WithTempMounts(ReadOnlyMounts(upper), [&](const std::string &upper_root) -> Error {
      Logf("Mounted upper snapshot to temp dir, path: %s", upper_root);
      std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
      if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error::Make("sha256 init failed");
      Logf("Start writing rootfs-diff, lowerRoot: %s, upperRoot: %s", lower_root, upper_root);
      // The file first, then the digest: the digest covers exactly what the
      // file received.
      Error write_err = WriteDiff(lower_root, upper_root, [&](const void *data, std::size_t size) -> Error {
        if (Error e = WriteAll(out, data, size)) return e;
        EVP_DigestUpdate(sha.get(), data, size);
        return {};
      });
      if (write_err) {
        Logf("Failed to write compressed diff, error: %v", write_err);
        return write_err;
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(sha.get(), md, &len);
      digest = "sha256:";
      for (unsigned i = 0; i < len; ++i) digest += Sprintf("%02x", static_cast<unsigned>(md[i]));
      Logf("Diff written successfully, digest: %s", digest);
      return {};
    });
  });
  if (err) return err;
  return digest;
}

Result<std::string> CreateDiff(SnapshotService &service, int out, const std::string &parent, const std::string &key) {
  const std::string view_key = Sprintf("tavik-agent-%s-lower-key", key);
  auto lower = service.View(view_key, parent);
  if (!lower.ok() && Is(lower.error(), ErrSnapshotExists)) {
    // Only an export of ours makes this key; one that was killed leaves it
    // behind, and containerd would refuse every later export of this
    // container until it goes.
    Logf("Removing lower snapshot view %s left by an earlier export", view_key);
    (void)service.Remove(view_key);
    lower = service.View(view_key, parent);
  }
  if (!lower.ok()) return lower.error();
  struct RemoveView {
    SnapshotService &service;
    const std::string &key;
    ~RemoveView() { (void)service.Remove(key); }
  } remove_view{service, view_key};
  Logf("Got lower snapshot mount, Mount: %s", MountsText(*lower));

  auto upper = service.Mounts(key);
  if (!upper.ok()) return upper.error();
  Logf("Got upper snapshot mount, Mount: %s", MountsText(*upper));
  return getRootfsIncre(*lower, *upper, out);
}

Result<std::string> ExportRootfsDiff(const std::string &socket, const std::string &location, const std::string &id,
                                     const std::string &ns) {
  const std::string dst = layout::Location(location).RootfsDiff();
  Logf("Exporting rootfs diff to tar, dst: %v", dst);
  UniqueFd file(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) {
    Error err = SysError("open", dst);
    Logf("Cannot create file dst: %s, error: %v", dst, err);
    return err;
  }

  auto client = getSnapshotClient(socket, ns);
  if (!client.ok()) return client.error();
  // Released on every way out: requests first, then the connection.
  struct Release {
    ContainerdClient &client;
    ~Release() {
      client.Cancel();
      client.Close();
    }
  } release{**client};

  auto service = (*client)->SnapshotService(kSnapshotter);
  auto parent = service->Stat(id);
  if (!parent.ok()) {
    Logf("Cannot get snapshot info, error: %v", parent.error());
    return parent.error();
  }
  return CreateDiff(*service, file.get(), *parent, id);
}

}  // namespace tavik::rootfs
