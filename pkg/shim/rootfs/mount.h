// containerd's mount records and the temporary mounts the export reads the
// two snapshot trees through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// A mount as containerd returns it; a list is mounted in order on one
// directory.
struct Mount {
  std::string type;
  std::string source;
  std::vector<std::string> options;
};

// "[{type source [opt opt]} ...]", the form the log lines print.
std::string MountsText(const std::vector<Mount> &mounts);

// The container's writable snapshot as a read-only mount: an overlay's upper
// directory becomes its topmost lower layer (no upperdir, no workdir), any
// other mount gets "ro" in place of "rw"/"ro".
std::vector<Mount> ReadOnlyMounts(const std::vector<Mount> &mounts);

// Mounts one record at `target` (overlay, bind and plain file system types).
Error MountAt(const Mount &mount, const std::string &target);

// Unmounts `target` until nothing is left mounted there.
Error UnmountAll(const std::string &target);

// Where temporary mount directories are made: XDG_RUNTIME_DIR, else TMPDIR,
// else /tmp, read once per process.
const std::string &TempMountBase();

// Mounts `mounts` at a new temporary directory, runs `inner` with its path,
// then unmounts and removes the directory on every way out.
Error WithTempMounts(const std::vector<Mount> &mounts, const std::function<Error(const std::string &root)> &inner);

}  // namespace tavik::rootfs
