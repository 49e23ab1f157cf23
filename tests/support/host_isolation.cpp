#include "tests/support/host_isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"

namespace tavik::testing {
namespace {

// Scratch space of the private namespace. /dev/shm gets a tmpfs of its own
// there, so nothing written reaches the host's /dev/shm either.
constexpr char kScratch[] = "/dev/shm";
constexpr char kHostTmp[] = "/dev/shm/.host-tmp";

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

// The test's own tree (source and build directories, working directory) when
// it lies below /tmp: it must stay visible under the fresh /tmp.
std::vector<std::string> TreesBelowTmp() {
  std::vector<std::string> out;
  char cwd[4096];
  std::vector<std::string> candidates = {osutil::Getenv("TAVIK_BUILD_DIR"), osutil::Getenv("TAVIK_SOURCE_DIR")};
  if (::getcwd(cwd, sizeof cwd) != nullptr) candidates.emplace_back(cwd);
  for (const auto &path : candidates) {
    if (path.rfind("/tmp/", 0) == 0) out.push_back(osutil::CleanPath(path));
  }
  return out;
}

// Binds `path` of the host's /tmp (reached through kHostTmp) at the same
// place under the new /tmp.
Error KeepVisible(const std::string &path) {
  std::string from = std::string(kHostTmp) + path.substr(4);
  if (Error err = osutil::MkdirAll(path, 0755)) return err;
  if (::mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return SysError("bind", path);
  return {};
}

// /run as a host that boots with systemd has it: an empty tmpfs with its
// lock directory and /dev/shm link. CRIU keeps what it probed of the kernel
// in /run only on a tmpfs, and probes again at every run without one.
Error FreshRun() {
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return SysError("mount tmpfs", "/run");
  if (Error err = MakeDir("/run/lock")) return err;
  if (::chmod("/run/lock", 01777) != 0) return SysError("chmod", "/run/lock");
  if (::symlink("/dev/shm", "/run/shm") != 0) return SysError("symlink", "/run/shm");
  return {};
}

}  // namespace

Error IsolateHostPaths() {
  if (::unshare(CLONE_NEWNS) != 0) return SysError("unshare", "CLONE_NEWNS");
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SysError("mount private", "/");
  if (::mount("tmpfs", kScratch, "tmpfs", 0, "mode=1777") != 0) return SysError("mount tmpfs", kScratch);
  std::vector<std::string> keep = TreesBelowTmp();
  if (!keep.empty()) {
    if (Error err = MakeDir(kHostTmp)) return err;
    if (::mount("/tmp", kHostTmp, nullptr, MS_BIND | MS_REC, nullptr) != 0) return SysError("bind", "/tmp");
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return SysError("mount tmpfs", "/tmp");
  for (const auto &path : keep) {
    if (Error err = KeepVisible(path)) return err;
  }
  if (Error err = MakeDir(std::string(kScratch) + "/.host-overlays")) return err;
  for (const char *dir : {"/etc", "/var/log", "/var/lib"}) {
    std::string name = std::string(dir).substr(1);
    for (char &c : name) c = c == '/' ? '_' : c;
    if (Error err = Overlay(dir, std::string(kScratch) + "/.host-overlays/" + name)) return err;
  }
  return FreshRun();
}

}  // namespace tavik::testing
