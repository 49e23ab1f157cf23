#include "pkg/shim/location_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/osutil/scope_exit.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/config.h"

namespace tavik::shim {
namespace {

using osutil::UniqueFd;

Error CheckEntry(const std::string &location, const std::string &shown, const struct stat &st) {
  if (st.st_uid != 0) {
    return Errorf("checkpoint location %s is not trusted: %s is owned by user %d, not root", location, shown,
                  static_cast<int>(st.st_uid));
  }
  // A symbolic link's own mode means nothing; what it names is checked by
  // following it.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("checkpoint location %s is not trusted: %s is writable by group or others (%s)", location, shown,
                  ModeText(st.st_mode));
  }
  return {};
}

// Walks the directory open as `dir` (shown as `shown`); subdirectories are
// entered without following symbolic links, entries are checked both as
// they are and as what they name.
Error CheckTree(const std::string &location, int dir, const std::string &shown) {
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return SysError("dup", shown);
  DIR *stream = ::fdopendir(copy.get());
  if (stream == nullptr) return SysError("opendir", shown);
  (void)copy.release();
  osutil::ScopeExit close_stream([stream] { ::closedir(stream); });

  while (struct dirent *entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", path);
    if (Error err = CheckEntry(location, path, st)) return err;
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // A dangling link is left to the step that reads it.
      if (::fstatat(dir, name.c_str(), &target, 0) == 0) {
        if (Error err = CheckEntry(location, path + " (link target)", target)) return err;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return SysError("open", path);
    if (Error err = CheckTree(location, sub.get(), path)) return err;
  }
  return {};
}

}  // namespace

Error CheckLocationTrust(const std::string &location) {
  UniqueFd dir(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return SysError("open", location);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return SysError("stat", location);
  if (Error err = CheckEntry(location, location, st)) return err;
  return CheckTree(location, dir.get(), location);
}

}  // namespace tavik::shim
