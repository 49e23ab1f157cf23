#include "tests/support/host_isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace tavik::testing {
namespace {

Error MakeDir(const std::string &path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", path);
  return {};
}

Error Overlay(const std::string &target, const std::string &scratch) {
  std::string upper = scratch + "/upper";
  std::string work = scratch + "/work";
  for (const auto &dir : {scratch, upper, work}) {
    if (Error err = MakeDir(dir)) return err;
  }
  std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) return SysError("mount overlay", target);
  return {};
}

}  // namespace

Error IsolateHostPaths() {
  if (::unshare(CLONE_NEWNS) != 0) return SysError("unshare", "CLONE_NEWNS");
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SysError("mount private", "/");
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return SysError("mount tmpfs", "/tmp");
  if (Error err = MakeDir("/tmp/.host-overlays")) return err;
  for (const char *dir : {"/etc", "/var/log", "/var/lib", "/run"}) {
    std::string name = std::string(dir).substr(1);
    for (char &c : name) c = c == '/' ? '_' : c;
    if (Error err = Overlay(dir, "/tmp/.host-overlays/" + name)) return err;
  }
  return {};
}

}  // namespace tavik::testing
