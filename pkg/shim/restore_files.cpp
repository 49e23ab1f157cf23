#include "pkg/shim/restore_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::shim {
namespace {

constexpr int kMaxSymlinks = 40;  // the kernel's own limit for one lookup

using Fd = osutil::UniqueFd;

void PushFront(std::deque<std::string> &todo, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The directory that holds the last element of `path`, resolved inside
// `root` as if `root` were "/", with the name of that last element. Every
// symbolic link on the way, and the last element when it is one, is followed
// by hand: an absolute target starts again at `root` and ".." never climbs
// above it. Missing directories are made with `mode`. `shown` is the path
// used in error texts.
struct Parent {
  Fd dir;
  std::string name;
};

Result<Parent> ResolveParentInRoot(const std::string &root, std::string_view path, mode_t mode,
                                   const std::string &shown) {
  std::vector<Fd> stack;
  stack.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (stack.back().get() < 0) return SysError("open", root);
  std::deque<std::string> todo;
  PushFront(todo, path);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    int cur = stack.back().get();
    struct stat st {};
    if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxSymlinks) return SysError("open", shown, ELOOP);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(cur, name.c_str(), target.data(), target.size());
      if (n < 0) return SysError("readlink", shown);
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target[0] == '/') stack.resize(1);
      PushFront(todo, target);
      continue;
    }
    if (todo.empty()) return Parent{std::move(stack.back()), name};
    Fd next(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(cur, name.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", shown);
      next = Fd(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) return SysError("open", shown);
    stack.push_back(std::move(next));
  }
  // The path ended on "/", "." or "..": a directory, not a file.
  return SysError("open", shown, EISDIR);
}

}  // namespace

Error createFlagFile(const Spec &spec, const std::string &rootfs) {
  std::string value = getEnvFromSpec(spec, kRestoredFlagEnv);
  glog::Infof("TAVIK_SNAPSHOT_RESTORED_FLAG=%s", value);
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "true") {
    glog::Infof("flag disabled, skip creating /root/.tavikflag");
    return {};
  }
  std::string path = osutil::JoinPath(rootfs, kRestoredFlagPath);
  glog::Infof("creating restore flag file: %s", path);

  // The root file system comes from an image: its /root may be a link to
  // anywhere, so every step is taken relative to the rootfs itself.
  auto parent = ResolveParentInRoot(rootfs, kRestoredFlagPath, 0750, path);
  if (!parent.ok()) return Errorf("mkdir flag parent failed: %w", parent.error());
  Fd file(::openat(parent->dir.get(), parent->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (file.get() < 0) return Errorf("create flag failed: %w", SysError("open", path));
  if (::fchown(file.get(), 0, 0) != 0) return Errorf("chown flag failed: %w", SysError("chown", path));
  glog::Infof("flag file created OK: %s", path);
  return {};
}

Error prepareLogfile(const std::string &bundle) {
  std::string path = osutil::JoinPath(bundle, "log.json");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    Error err = SysError("open", path);
    glog::Infof("log.json does not exist, creating it err: %v", err);
    return err;
  }
  return {};
}

std::string readRuntimeLog(const std::string &path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string buf(kRuntimeLogExcerptLimit, '\0');
  ssize_t n = ::read(file.get(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(buf.begin(), buf.end(), space);
  auto last = std::find_if_not(buf.rbegin(), buf.rend(), space).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace tavik::shim
