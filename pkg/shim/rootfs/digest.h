// SHA-256 of checkpoint files, and the apply that refuses a changeset whose
// bytes are not the ones its digest names.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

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
