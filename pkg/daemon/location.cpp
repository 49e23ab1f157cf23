#include "pkg/daemon/location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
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

// The locations that jobs of this daemon write into now. A leftover is
// taken again only when it is not among them; the test and the claim
// happen under one lock, so two jobs never both take one leftover.
std::mutex active_mu;
std::set<std::string> active;

std::shared_ptr<void> MarkActive(const std::string &location) {
  active.insert(location);
  return std::shared_ptr<void>(nullptr, [location](void *) {
    std::lock_guard<std::mutex> lock(active_mu);
    active.erase(location);
  });
}

// What a failed job can have left: the agent's entries but the manifest,
// which only a finished checkpoint has.
bool AgentEntry(const std::string &name) { return name != layout::kManifestName && layout::IsLocationEntryName(name); }

std::vector<std::string> Entries(int dir_fd) {
  std::vector<std::string> names;
  int fd = ::dup(dir_fd);
  if (fd < 0) return names;
  DIR *d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes `name` under `dir_fd` and, for a directory, all it holds, never
// following a symbolic link.
Error RemoveTreeAt(int dir_fd, const std::string &name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return SysError("unlink", name, errno);
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return SysError("open", name, errno);
  for (const std::string &entry : Entries(sub.get())) {
    if (Error err = RemoveTreeAt(sub.get(), entry)) return err;
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return SysError("rmdir", name, errno);
  return {};
}

// Takes the leftover `name` under `parent` again: empties it of all but the
// agent's log and opens it.
Result<UniqueFd> RetakeLeftover(int parent, const std::string &name, const std::string &location) {
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return CreateFailed(location, SysError("open", location, errno));
  for (const std::string &entry : Entries(dir.get())) {
    if (entry == layout::kAgentLogName) continue;
    if (Error err = RemoveTreeAt(dir.get(), entry)) return CreateFailed(location, err);
  }
  glog::Infof("location '%s' holds only what a failed checkpoint left; taken again", location);
  return dir;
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
  ClaimedLocation claim;
  std::unique_lock<std::mutex> lock(active_mu);
  if (::mkdirat(dir.get(), last.c_str(), 0750) != 0) {
    if (errno != EEXIST) return CreateFailed(location, SysError("mkdir", location, errno));
    if (active.count(location) != 0 || !IsFailedLeftover(dir.get(), last)) return AlreadyExists(location);
    Result<UniqueFd> retaken = RetakeLeftover(dir.get(), last, location);
    if (!retaken.ok()) return retaken.error();
    claim.dir_ = std::move(retaken).value();
  }
  claim.active_ = MarkActive(location);
  lock.unlock();
  claim.parent_ = std::move(dir);
  claim.name_ = last;
  claim.path_ = location;
  if (!claim.dir_) {
    claim.dir_ = UniqueFd(::openat(claim.parent_.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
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

bool IsFailedLeftover(int parent_fd, const std::string &name) {
  UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  // Only a directory this daemon's user owns: a location someone else made
  // is not ours to empty.
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  bool any = false;
  for (const std::string &entry : Entries(dir.get())) {
    if (!AgentEntry(entry)) return false;
    any = true;
  }
  return any;
}

bool ReusableLocation(const std::string &location) {
  std::size_t slash = location.rfind('/');
  if (slash == std::string::npos || slash + 1 >= location.size()) return false;
  std::string parent = slash == 0 ? "/" : location.substr(0, slash);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  std::lock_guard<std::mutex> lock(active_mu);
  return active.count(location) == 0 && IsFailedLeftover(dir.get(), location.substr(slash + 1));
}

}  // namespace tavik::daemon
