// A local busybox image for tests (no registry is reachable): an OCI image
// layout tar built from Debian's busybox-static by make-busybox-image.sh and
// imported into a private containerd.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "tests/support/containerd_fixture.h"

namespace tavik::testing {

inline constexpr char kBusyboxImage[] = "localhost/tavik/busybox:latest";

// Writes the image layout tar of image `name` to `out`, with `programs`
// (host paths) and the libraries they load copied in beside busybox.
Error BuildBusyboxImage(const std::string &out, const std::string &name = kBusyboxImage,
                        const std::vector<std::string> &programs = {});

// Builds (once per fixture) and imports image `name`: busybox and
// `programs`, for a test that runs a real server.
Error ImportImageWith(const ContainerdFixture &containerd, const std::string &ns, const std::string &name,
                      const std::vector<std::string> &programs);

// Builds the image (once per process, below the fixture's directory) and
// imports it into namespace `ns` of `containerd`, unpacked for the overlayfs
// snapshotter, under kBusyboxImage.
Error ImportBusyboxImage(const ContainerdFixture &containerd, const std::string &ns);

}  // namespace tavik::testing
