// The application of an OCI image layer changeset (rootfs-diff.tar) onto a
// directory. Every entry is resolved inside the target as if the target were
// "/": names that climb with "..", absolute names, symbolic links and hard
// links never reach anything outside it.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// Opens `tar_path` (the open error is returned unchanged), applies it onto
// `target`, and reads the file to its end.
Error ApplyTarDiff(const std::string &tar_path, const std::string &target);

// The same from an open file `fd` (read from its current offset); `tar_path`
// only names it in log lines and errors.
Error ApplyTarDiffFd(int fd, const std::string &tar_path, const std::string &target);

// Applies the uncompressed tar stream read from `fd` onto `target`. The
// stream must be seekable (a file): headers are read back from it.
Error ApplyChangeset(int fd, const std::string &target);

}  // namespace tavik::rootfs
