// What would make a restore fail late, checked before anything changes on
// the host that restores: CRIU and the kernel no older than the ones that
// made the checkpoint, the CPU able to run what was dumped, the container's
// image at hand, and the space the checkpoint needs. Each has an error of
// its own that says what to do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/containerd_cli.h"

namespace tavik::travel {

// The numbers at the start of the first version-like part of `text`:
// "Version: 4.2" gives {4, 2}, "6.1.0-18-amd64" gives {6, 1, 0}.
std::vector<int> VersionNumbers(const std::string &text);

// CRIU here (`criu_here`, as `criu --version` says it) and the kernel here
// (uname's release) against the manifest: neither may be older than the
// checkpoint's (the kernel by its first two numbers). A manifest that does
// not say is not held against the host.
Error CheckVersions(const shim::Manifest &manifest, const std::string &criu_here, const std::string &kernel_here);

// The same with CRIU and the kernel of this host.
Error CheckHostVersions(const shim::Manifest &manifest);

// At least `need` bytes free (as an unprivileged writer sees it) on
// the file system of `path` (or of its nearest existing parent).
Error CheckSpace(const std::string &path, std::int64_t need, const std::string &what);

// CRIU's own comparison of this CPU with the one that dumped (the image
// directory's cpuinfo.img), when the checkpoint holds one.
Error CheckCpu(const std::string &location);

// The container's image in containerd's store, pulled when missing.
Error EnsureImage(const Containerd &containerd, const std::string &image, bool plain_http);

}  // namespace tavik::travel
