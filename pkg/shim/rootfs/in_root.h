// Directories below a root resolved as if the root were "/": names that
// climb with "..", absolute symbolic links and links that climb all stay
// inside, and the kernel never follows a link on its own on the way.
#pragma once

#include <string>

#include "pkg/osutil/unique_fd.h"

namespace tavik::rootfs {

enum class Resolution {
  kAuto,  // openat2 with RESOLVE_IN_ROOT where the kernel has it
  kWalk,  // component by component through O_NOFOLLOW descriptors
};

// An O_PATH descriptor of the directory `rel` below the directory `root`
// (an empty `rel` is the root itself). With `make`, every missing directory
// on the way, a symbolic link's target included, is created with mode 0755,
// set through its own descriptor whatever the file-creation mask. Fails
// like open(2): an invalid descriptor and errno (ENOTDIR when a component is
// not a directory, ELOOP after 40 links).
osutil::UniqueFd OpenDirInRoot(int root, const std::string &rel, bool make, Resolution how = Resolution::kAuto);

}  // namespace tavik::rootfs
