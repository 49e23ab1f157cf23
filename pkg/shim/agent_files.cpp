#include "pkg/shim/agent_files.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"

namespace tavik::shim {

std::string FindBesideAgent(const std::string &name) {
  char exe[PATH_MAX];
  if (::realpath("/proc/self/exe", exe) == nullptr) return "";
  const std::string dir = osutil::JoinPath(exe, "..");
  for (const std::string &candidate :
       {osutil::JoinPath(dir, name),
        osutil::JoinPath(dir, std::string(layout::kAgentHandlersInstalledDir) + "/" + name)}) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return "";
}

Result<std::string> LinkTmpfsTar(const std::string &bin, const std::string &path) {
  const std::string tar = FindBesideAgent(layout::kCriuTmpfsTarName);
  if (tar.empty()) return std::string();
  if (Error err = osutil::MkdirAll(bin, 0700)) return err;
  // A directory used before (the same container restored again) keeps its
  // link, which may name an archiver since moved: it is made anew.
  const std::string link = osutil::JoinPath(bin, "tar");
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return SysError("unlink", link);
  if (::symlink(tar.c_str(), link.c_str()) != 0) return SysError("symlink", link);
  return "PATH=" + bin + (path.empty() ? "" : ":" + path);
}

}  // namespace tavik::shim
