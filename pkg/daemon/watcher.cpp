/*
 * Implements the housekeeping pass and the limit it prunes to. initRestoreDirLimitFromEnv runs
 * once at start-up and sets the global restoreDirLimit. Each runWatcher call then rotates the
 * agent log once it reaches 1 MiB, and prunes the restore root down to that limit by modification
 * time, oldest first. The pass reports its failures only in the log.
 */
#include "pkg/daemon/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/daemon/settings.h"
#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/strconv/strconv.h"

namespace tavik::daemon {
namespace {

constexpr const char *kLimitVariable = "TAVIK_MAX_RESTORE_DIRS";
constexpr long long kDefaultLimit = 128;
constexpr long long kMinLimit = 8;
constexpr long long kMaxLimit = 4096;
// 1 MiB; a log of exactly 1048576 bytes is rotated.
constexpr std::int64_t kLogThreshold = 1048576;

struct RestoreDir {
  std::string name;
  struct timespec mtime;
};

}  // namespace

void initRestoreDirLimitFromEnv() {
  // Set before parsing, so every early return leaves the default in place.
  restoreDirLimit = kDefaultLimit;
  std::string value = osutil::Getenv(kLimitVariable);
  if (value.empty()) {
    glog::Infof("TAVIK_MAX_RESTORE_DIRS not set, using default value: %d", kDefaultLimit);
    return;
  }
  std::optional<std::int64_t> parsed = strconv::ParseInt64(value);
  // A non-number and a value below 1 share the "invalid" line; values 1 to 7 reach the range check
  // instead.
  if (!parsed || *parsed < 1) {
    glog::Infof("invalid %s value: %v, using default: %d", kLimitVariable, value, kDefaultLimit);
    return;
  }
  std::int64_t n = *parsed;
  if (n < kMinLimit || n > kMaxLimit) {
    glog::Infof("%s=%d is out of valid range [%d, %d], using default: %d", kLimitVariable, n, kMinLimit, kMaxLimit,
                kDefaultLimit);
    return;
  }
  restoreDirLimit = n;
  glog::Infof("set restore root dir limit to %d (from env %s)", n, kLimitVariable);
}

void runWatcher() {
  refreshLogFile(kLogThreshold);
  refreshRestoreDirs(kRestoreRoot, restoreDirLimit);
}

std::pair<bool, Error> checkLogFile(std::int64_t threshold) {
  struct stat st {};
  // The errno stays in the error so refreshLogFile can stay quiet about a missing log.
  if (::stat(kAgentLog, &st) != 0) return {false, SysError("stat", kAgentLog, errno)};
  return {st.st_size >= threshold, {}};
}

void refreshLogFile(std::int64_t threshold) {
  auto [reached, err] = checkLogFile(threshold);
  if (err) {
    // A log that does not exist yet is normal and logs nothing.
    if (ErrnoOf(err) != ENOENT) glog::Infof("warnning: check log file err: %v", err);
    return;
  }
  if (!reached) return;
  struct stat st {};
  if (::stat(kAgentLog, &st) != 0) return;
  // rename is atomic: an agent appending right now keeps writing into the
  // rotated generation, the next one creates a fresh file.
  if (::rename(kAgentLog, kAgentLogRotated) != 0) {
    glog::Infof("warnning: rotate log file err: %v",
                Errorf("rename %s %s: %v", kAgentLog, kAgentLogRotated, NewError(ErrnoText(errno))));
    return;
  }
  ::chmod(kAgentLogRotated, 0400);
}

void refreshRestoreDirs(const std::string &dir, long long limit) {
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  // On success the DIR owns dirfd and closedir releases it; on failure the descriptor is closed
  // here.
  DIR *listing = ::fdopendir(dirfd);
  if (listing == nullptr) {
    ::close(dirfd);
    return;
  }
  std::vector<RestoreDir> kept;
  while (struct dirent *e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry's own type: a symbolic link to a directory is no directory.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    kept.push_back({name, st.st_mtim});
  }
  // At or below the limit nothing is sorted, removed or logged.
  if (static_cast<long long>(kept.size()) > limit) {
    // Ascending by seconds, then nanoseconds, so kept[0] is the oldest; equal times have no
    // defined order.
    std::sort(kept.begin(), kept.end(), [](const RestoreDir &a, const RestoreDir &b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    // For example, 130 directories with a limit of 128 give count 2, so the two oldest go.
    long long count = static_cast<long long>(kept.size()) - limit;
    glog::Infof("remove restore dir of container, remove count: %d", count);
    for (long long i = 0; i < count; ++i) {
      std::string path = osutil::JoinPath(dir, kept[static_cast<std::size_t>(i)].name);
      // Removal goes through dirfd and the entry name, and path is what the log lines show; a
      // failed removal is logged and the rest still go.
      if (Error err = osutil::RemoveAllAt(dirfd, kept[static_cast<std::size_t>(i)].name, path)) {
        glog::Infof("warnning: remove restore dir: %s, err: %v", path, err);
      } else {
        glog::Infof("remove restore dir: %s success", path);
      }
    }
  }
  ::closedir(listing);
}

}  // namespace tavik::daemon
