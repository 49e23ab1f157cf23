// Apart from the rest of osutil, so that the agent's static front, which
// needs only lookups and writes, does not carry directory walking.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"

namespace tavik::osutil {

Error RemoveAllAt(int dirfd, const std::string &name, const std::string &shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return SysError("unlinkat", shown);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return SysError("open", shown);
  }
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error err = SysError("fdopendir", shown);
    ::close(fd);
    return err;
  }
  Error first;
  // Listed again until empty: what appeared while the listing was removed
  // goes too, unless something could not be removed.
  for (;;) {
    std::vector<std::string> children;
    ::rewinddir(dir);
    while (struct dirent *e = ::readdir(dir)) {
      std::string child = e->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
    }
    if (children.empty()) break;
    for (const std::string &child : children) {
      Error err = RemoveAllAt(::dirfd(dir), child, shown + "/" + child);
      if (err && !first) first = err;
    }
    if (first) break;
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return SysError("unlinkat", shown);
  return {};
}

}  // namespace tavik::osutil
