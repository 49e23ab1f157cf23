// SHA-256 of checkpoint files, and the apply that refuses a changeset whose
// bytes are not the ones its digest names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

struct evp_md_ctx_st;

namespace tavik::rootfs {

// SHA-256 of bytes given in pieces: Update with each, then Text once.
class Sha256 {
 public:
  Sha256();
  // False when the hash could not be set up; Update and Text then must not
  // be called.
  bool ok() const { return ctx_ != nullptr; }
  void Update(const void *data, std::size_t size);
  // "sha256:" and 64 lower-case hexadecimal digits.
  std::string Text();

 private:
  struct Free {
    void operator()(evp_md_ctx_st *ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// "sha256:" and 64 lower-case hexadecimal digits of what `fd` yields from
// its current offset to its end; *size receives the number of bytes.
Result<std::string> DigestFd(int fd, std::int64_t *size);

// The same for the file at `path` (opened read-only, not following a final
// symbolic link).
Result<std::string> DigestFile(const std::string &path, std::int64_t *size);

// Opens `tar_path` once, hashes all of it, and compares the result with
// `want` ("sha256:..."). Only when they agree does it apply the changeset
// onto `target`, read from the same open file, so the bytes applied are the
// bytes hashed even if the file is replaced meanwhile. A mismatch changes
// nothing and names both digests.
Error ApplyVerifiedTarDiff(const std::string &tar_path, const std::string &target, const std::string &want);

}  // namespace tavik::rootfs
