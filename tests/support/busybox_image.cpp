#include "tests/support/busybox_image.h"

#include <unistd.h>

#include "pkg/osutil/osutil.h"

namespace tavik::testing {

Error BuildBusyboxImage(const std::string &out) {
  std::string source = osutil::Getenv("TAVIK_SOURCE_DIR");
  if (source.empty()) return NewError("TAVIK_SOURCE_DIR is not set");
  CommandResult r = RunCommand({source + "/tests/support/make-busybox-image.sh", out, kBusyboxImage}, WithTimeout(120));
  if (r.status != 0) return Errorf("make-busybox-image.sh: status %d: %s", r.status, r.err);
  return {};
}

Error ImportBusyboxImage(const ContainerdFixture &containerd, const std::string &ns) {
  std::string tar = containerd.dir() + "/busybox-image.tar";
  if (::access(tar.c_str(), F_OK) != 0) {
    if (Error err = BuildBusyboxImage(tar)) return err;
  }
  auto out = containerd.CtrOk({"images", "import", "--snapshotter", "overlayfs", tar}, ns, 120);
  if (!out.ok()) return out.error();
  return {};
}

}  // namespace tavik::testing
