/*
 * Computes SHA-256 digests of checkpoint files through OpenSSL's EVP interface, and applies a tar
 * changeset only once its bytes match an expected digest. Sha256 owns an EVP context; DigestFd
 * feeds it 1 MiB reads until end of file, then formats the result. DigestFile and
 * ApplyVerifiedTarDiff open their files and hand the descriptors to DigestFd.
 */
#include "pkg/shim/rootfs/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/apply.h"
#include "pkg/shim/rootfs/log.h"

namespace tavik::rootfs {
namespace {

using osutil::UniqueFd;

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st *ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed init drops the context, so ok() reports false instead of leaving a context that
  // cannot hash.
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

void Sha256::Update(const void *data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::Text() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  std::string text = "sha256:";
  // Each byte gives two lower-case hex digits, so SHA-256's 32 bytes give 64 digits after the
  // prefix; Text finalizes the context, so call it only once.
  for (unsigned i = 0; i < len; ++i) text += Sprintf("%02x", static_cast<unsigned>(md[i]));
  return text;
}

Result<std::string> DigestFd(int fd, std::int64_t *size) {
  Sha256 sha;
  if (!sha.ok()) return NewError("sha256 init failed");
  std::int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    // A read interrupted by a signal is retried rather than failing the digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", "");
    if (n == 0) break;
    sha.Update(buf.get(), static_cast<std::size_t>(n));
    total += n;
  }
  if (size != nullptr) *size = total;
  return sha.Text();
}

Result<std::string> DigestFile(const std::string &path, std::int64_t *size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", path);
  auto digest = DigestFd(fd.get(), size);
  if (!digest.ok()) return Errorf("hash %s: %v", path, digest.error());
  return digest;
}

Error ApplyVerifiedTarDiff(const std::string &tar_path, const std::string &target, const std::string &want) {
  UniqueFd fd(::open(tar_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", tar_path);
  auto got = DigestFd(fd.get(), nullptr);
  if (!got.ok()) return Errorf("hash %s: %v", tar_path, got.error());
  if (*got != want) {
    // An empty expected digest is shown as the word "empty", so the message never ends in a blank.
    return Errorf("%s does not match its digest: the file hashes to %s, the checkpoint's digest is %s; nothing applied",
                  tar_path, *got, want.empty() ? std::string("empty") : want);
  }
  // Hashing left the offset at end of file; without the rewind the applier would read nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return SysError("seek", tar_path);
  Logf("Rootfs diff digest verified: %s", *got);
  return ApplyTarDiffFd(fd.get(), tar_path, target);
}

}  // namespace tavik::rootfs
