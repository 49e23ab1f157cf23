// A local busybox image for tests (no registry is reachable): an OCI image
// layout tar built from Debian's busybox-static by make-busybox-image.sh and
// imported into a private containerd.
#pragma once

#include <string>

#include "pkg/errors/error.h"
#include "tests/support/containerd_fixture.h"

namespace tavik::testing {

inline constexpr char kBusyboxImage[] = "localhost/tavik/busybox:latest";

// Writes the image layout tar to `out`.
Error BuildBusyboxImage(const std::string &out);

// Builds the image (once per process, below the fixture's directory) and
// imports it into namespace `ns` of `containerd`, unpacked for the overlayfs
// snapshotter, under kBusyboxImage.
Error ImportBusyboxImage(const ContainerdFixture &containerd, const std::string &ns);

}  // namespace tavik::testing
