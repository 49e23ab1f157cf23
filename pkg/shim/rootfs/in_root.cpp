/*
 * Opens a directory below a root descriptor as if the root were "/". For kAuto, OpenDirInRoot
 * first tries one openat2 call with RESOLVE_IN_ROOT, and falls back to Walk when the call is
 * refused or a missing path must be made. Walk resolves a queue of names against a stack of
 * entered directories, and puts each link's target at the front of the queue.
 */
#include "pkg/shim/rootfs/in_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace tavik::rootfs {
namespace {

using osutil::UniqueFd;

// This also bounds the retries after EEXIST in Walk.
constexpr int kMaxLinks = 40;  // the kernel's own limit

void PushFront(std::deque<std::string> &todo, const std::string &path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// A fresh directory gets 0755 through its own descriptor: a name could have
// been swapped for a link between mkdirat and a chmod by name.
UniqueFd MakeDir(int parent, const std::string &name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) return UniqueFd();
  // O_NOFOLLOW makes this fail rather than follow if the name was swapped for a link.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fchmod(dir.get(), 0755) != 0) return UniqueFd();
  return dir;
}

UniqueFd Walk(int root, const std::string &rel, bool make) {
  std::deque<std::string> todo;
  PushFront(todo, rel);
  // The directories entered, innermost last; ".." leaves the last one, and
  // at the root stays there.
  std::vector<UniqueFd> entered;
  // links counts the links followed over the whole walk; retries counts lost mkdir races.
  int links = 0, retries = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!entered.empty()) entered.pop_back();
      continue;
    }
    const int at = entered.empty() ? root : entered.back().get();
    // A link is opened as itself, so its target is resolved here against the entered stack and not
    // by the kernel.
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno != ENOENT || !make) return UniqueFd();
      UniqueFd made = MakeDir(at, name);
      if (!made) {
        // Lost a race with another creator: look again.
        if (errno == EEXIST && ++retries <= kMaxLinks) {
          // Retried by name, because the other creator's entry may be a directory or a link.
          todo.push_front(name);
          continue;
        }
        return UniqueFd();
      }
      entered.push_back(std::move(made));
      continue;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return UniqueFd();
    if (S_ISDIR(st.st_mode)) {
      entered.push_back(std::move(next));
    } else if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return UniqueFd();
      }
      char target[PATH_MAX];
      // With an empty path this reads the link that the O_PATH descriptor refers to.
      ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return UniqueFd();
      // A full buffer may mean the target was cut short.
      if (n == 0 || n == sizeof target) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return UniqueFd();
      }
      std::string link(target, static_cast<std::size_t>(n));
      // An absolute target restarts at the root: "slash/a/rel" clears the stack at "/", then takes
      // a and rel, whose target b gives /a/b.
      if (link[0] == '/') entered.clear();
      PushFront(todo, link);
    } else {
      errno = ENOTDIR;
      return UniqueFd();
    }
  }
  // Nothing was entered, as for "" or "../..", so the result is a fresh descriptor of the root
  // itself.
  if (entered.empty()) return UniqueFd(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return std::move(entered.back());
}

}  // namespace

UniqueFd OpenDirInRoot(int root, const std::string &rel, bool make, Resolution how) {
  if (how == Resolution::kAuto) {
    open_how open{};
    open.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    open.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd;
    // openat2 may return EAGAIN during concurrent renames, so the call is repeated until it gives
    // any other result.
    do {
      fd = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &open, sizeof open);
    } while (fd < 0 && errno == EAGAIN);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Older kernels, and seccomp filters that refuse what they do not know.
    const bool unsupported = errno == ENOSYS || errno == EPERM;
    // openat2 never creates anything, so a missing path with make goes to Walk; other errors
    // return with openat2's errno.
    if (!unsupported && !(errno == ENOENT && make)) return UniqueFd();
  }
  return Walk(root, rel, make);
}

}  // namespace tavik::rootfs
