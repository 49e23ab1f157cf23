#include "pkg/daemon/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"

namespace tavik::daemon {
namespace {

using osutil::UniqueFd;

std::vector<std::string> Elements(const std::string &rel) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Error AlreadyExists(const std::string &location) {
  glog::Infof("location: '%s' already exists", location);
  return Errorf("location '%s' already exists", location);
}

Error CreateFailed(const std::string &location, const Error &err) {
  return Errorf("create location '%s' failed: %v", location, err);
}

}  // namespace

void ClaimedLocation::RemoveIfEmpty() {
  if (!parent_ || name_.empty()) return;
  // rmdir removes nothing but an empty directory.
  ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  name_.clear();
}

Result<ClaimedLocation> ClaimLocation(const std::string &location, const std::string &beneath) {
  const bool confined = !beneath.empty();
  std::string start, rel;
  if (confined) {
    if (location == beneath) return AlreadyExists(location);
    std::size_t skip = beneath == "/" ? 1 : beneath.size() + 1;
    if (location.size() <= skip || location.compare(0, beneath.size(), beneath) != 0) {
      return Errorf("invalid relative path: %s", location);
    }
    start = beneath;
    rel = location.substr(skip);
  } else {
    // An absolute location may lie anywhere, through links too: the
    // client named it. Its parents are made the ordinary way.
    std::size_t slash = location.rfind('/');
    start = slash == 0 ? "/" : location.substr(0, slash);
    rel = location.substr(slash + 1);
    if (Error err = osutil::MkdirAll(start, 0750)) return CreateFailed(location, err);
  }

  UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return CreateFailed(location, SysError("open", start, errno));
  std::vector<std::string> elements = Elements(rel);
  if (elements.empty()) return AlreadyExists(location);
  std::string walked = start;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string &name = elements[i];
    walked = osutil::JoinPath(walked, name);
    if (::mkdirat(dir.get(), name.c_str(), 0750) != 0 && errno != EEXIST) {
      return CreateFailed(location, SysError("mkdir", walked, errno));
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int e = errno;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Errorf("location '%s' leaves the work directory: %s is a symbolic link", location, walked);
      }
      return CreateFailed(location, SysError("open", walked, e));
    }
    if (confined) {
      // Whoever may write here could swap the directory for a link once
      // the agent has its path.
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return CreateFailed(location, SysError("stat", walked, errno));
      bool owned = st.st_uid == ::geteuid() || st.st_uid == 0;
      bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
      if (!owned || shared) {
        return Errorf("location '%s': %s may be changed by other users", location, walked);
      }
    }
    dir = std::move(next);
  }

  // mkdir is the claim: it fails with EEXIST for everyone but one job,
  // where a test for existence followed by the agent's start would let
  // two jobs write into one location.
  const std::string &last = elements.back();
  if (::mkdirat(dir.get(), last.c_str(), 0750) != 0) {
    if (errno == EEXIST) return AlreadyExists(location);
    return CreateFailed(location, SysError("mkdir", location, errno));
  }
  ClaimedLocation claim;
  claim.parent_ = std::move(dir);
  claim.name_ = last;
  claim.path_ = location;
  claim.dir_ = UniqueFd(::openat(claim.parent_.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!claim.dir_) {
    Error err = SysError("open", location, errno);
    claim.RemoveIfEmpty();
    return CreateFailed(location, err);
  }
  if (!confined) return claim;

  // The kernel's own name for the directory just made: no link in it.
  Result<std::string> real = osutil::ReadLink("/proc/self/fd/" + std::to_string(claim.dir_.get()));
  struct stat held {
  }, named{};
  if (!real.ok() || ::fstat(claim.dir_.get(), &held) != 0 || ::stat(real->c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    claim.RemoveIfEmpty();
    return Errorf("location '%s' was moved while it was created", location);
  }
  claim.path_ = *real;
  return claim;
}

}  // namespace tavik::daemon
