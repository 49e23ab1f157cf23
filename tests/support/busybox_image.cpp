/*
 * Builds busybox OCI image tars with make-busybox-image.sh from the source tree and imports them
 * into a test containerd. The import functions keep the tar below the fixture's directory and
 * build it only when that file is missing, so repeated imports on one fixture reuse it. Both then
 * run `ctr images import`, unpacked for the overlayfs snapshotter.
 */
#include "tests/support/busybox_image.h"

#include <unistd.h>

#include "pkg/osutil/osutil.h"

namespace tavik::testing {

Error BuildBusyboxImage(const std::string &out, const std::string &name, const std::vector<std::string> &programs) {
  std::string source = osutil::Getenv("TAVIK_SOURCE_DIR");
  // The script is found only through TAVIK_SOURCE_DIR, so without it no image can be built.
  if (source.empty()) return NewError("TAVIK_SOURCE_DIR is not set");
  std::vector<std::string> argv{source + "/tests/support/make-busybox-image.sh", out, name};
  argv.insert(argv.end(), programs.begin(), programs.end());
  // Extra programs are passed as further arguments after out and name. Building gets 120 s.
  CommandResult r = RunCommand(argv, WithTimeout(120));
  if (r.status != 0) return Errorf("make-busybox-image.sh: status %d: %s", r.status, r.err);
  return {};
}

Error ImportImageWith(const ContainerdFixture &containerd, const std::string &ns, const std::string &name,
                      const std::vector<std::string> &programs) {
  std::string tar = containerd.dir() + "/" + osutil::BaseName(name) + "-image.tar";
  // An existing tar is reused as it stands, whatever programs it was built with.
  if (::access(tar.c_str(), F_OK) != 0) {
    if (Error err = BuildBusyboxImage(tar, name, programs)) return err;
  }
  auto out = containerd.CtrOk({"images", "import", "--snapshotter", "overlayfs", tar}, ns, 120);
  if (!out.ok()) return out.error();
  return {};
}

Error ImportBusyboxImage(const ContainerdFixture &containerd, const std::string &ns) {
  std::string tar = containerd.dir() + "/busybox-image.tar";
  if (::access(tar.c_str(), F_OK) != 0) {
    if (Error err = BuildBusyboxImage(tar, kBusyboxImage)) return err;
  }
  auto out = containerd.CtrOk({"images", "import", "--snapshotter", "overlayfs", tar}, ns, 120);
  if (!out.ok()) return out.error();
  return {};
}

}  // namespace tavik::testing
