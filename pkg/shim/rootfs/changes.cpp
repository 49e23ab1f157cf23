/*
 * Finds the differences between two directory trees in one merged pass of two TreeWalkers. Changes
 * advances whichever side sorts first by ComparePaths. A path only in the upper tree is reported
 * as kAdd, and a path only in the lower tree as kDelete, once per removed directory. A path in
 * both goes through SameFile, which gives kModify, or kUnmodified for an unchanged non-directory
 * with several links. SameFile decides from stat fields and capabilities, and compares bytes
 * through SameContent and ReadFull only when both times are whole seconds. Any error from a
 * walker, a comparison, the deadline or the callback stops the walk and is returned.
 */
#include "pkg/shim/rootfs/changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::rootfs {

using osutil::UniqueFd;
namespace {

// Bytes compared per round; SameContent keeps two buffers of this size per thread.
constexpr std::size_t kCompareBlock = 32768;

// Reads up to `size` bytes, continuing after short reads; fewer only at the
// end of the file.
Result<std::size_t> ReadFull(int fd, char *buf, std::size_t size, const std::string &path) {
  // Reads that return less are continued, so a count below `size` means end of file; SameContent
  // relies on this to find the end.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<bool> SameContent(const std::string &a, const std::string &b, Deadline deadline) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fa) return SysError("open", a);
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fb) return SysError("open", b);
  // Two blocks per thread, reused: the comparison never holds a whole file.
  thread_local std::unique_ptr<char[]> ba(new char[kCompareBlock]);
  thread_local std::unique_ptr<char[]> bb(new char[kCompareBlock]);
  for (;;) {
    if (Error err = deadline.Check("rootfs export compare")) return err;
    auto na = ReadFull(fa.get(), ba.get(), kCompareBlock, a);
    if (!na.ok()) return na.error();
    auto nb = ReadFull(fb.get(), bb.get(), kCompareBlock, b);
    if (!nb.ok()) return nb.error();
    // Example: two equal 70000-byte files are read as 32768, 32768 and 4464 bytes, and the short
    // third block ends the loop as unchanged. With 65536 bytes, a third read of 0 on both sides
    // does the same.
    if (*na != *nb || std::memcmp(ba.get(), bb.get(), *na) != 0) return false;
    if (*na < kCompareBlock) return true;
  }
}

}  // namespace

Result<bool> SameFile(const std::string &lower_root, const TreeNode &lower, const std::string &upper_root,
                      const TreeNode &upper, Deadline deadline) {
  const struct stat &s1 = lower.st;
  const struct stat &s2 = upper.st;
  // The same inode on the same device is unchanged without further checks.
  if (s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino) return true;
  // st_mode covers both the file type and the permission bits.
  if (s1.st_mode != s2.st_mode || s1.st_uid != s2.st_uid || s1.st_gid != s2.st_gid || s1.st_rdev != s2.st_rdev) {
    return false;
  }
  // A failed capability read is raised only after the cheaper checks have failed to decide.
  if (lower.caps_errno != 0) {
    return Errorf("failed to get xattr for %s: %w", lower_root + "/" + lower.path,
                  SysError("lgetxattr", lower_root + "/" + lower.path, lower.caps_errno));
  }
  if (upper.caps_errno != 0) {
    return Errorf("failed to get xattr for %s: %w", upper_root + "/" + upper.path,
                  SysError("lgetxattr", upper_root + "/" + upper.path, upper.caps_errno));
  }
  if (lower.caps != upper.caps) return false;
  // For directories, size and times are not compared.
  if (S_ISDIR(s1.st_mode)) return true;
  if (s1.st_size != s2.st_size || s1.st_mtim.tv_sec != s2.st_mtim.tv_sec) return false;
  if (s1.st_mtim.tv_nsec == 0 && s2.st_mtim.tv_nsec == 0) {
    // Whole-second times (a tree unpacked from tar) cannot tell a rewrite of
    // the same size within one second from no change: look at the bytes.
    if (S_ISLNK(s1.st_mode)) {
      auto t1 = osutil::ReadLink(lower_root + "/" + lower.path);
      if (!t1.ok()) return t1.error();
      auto t2 = osutil::ReadLink(upper_root + "/" + upper.path);
      if (!t2.ok()) return t2.error();
      return *t1 == *t2;
    }
    // Equal sizes of zero need no read.
    if (s1.st_size == 0) return true;
    return SameContent(lower_root + "/" + lower.path, upper_root + "/" + upper.path, deadline);
  }
  // When a sub-second part is present, equal seconds and sizes are settled by the nanoseconds
  // alone.
  return s1.st_mtim.tv_nsec == s2.st_mtim.tv_nsec;
}

Error Changes(const std::string &lower_root, const std::string &upper_root, const ChangeFunc &change,
              Deadline deadline) {
  TreeWalker lower_walk(lower_root);
  TreeWalker upper_walk(upper_root);
  // A null node without an error is an empty tree; a null node with an error stops the walk.
  const TreeNode *l = lower_walk.Next();
  if (!l && lower_walk.error()) return lower_walk.error();
  const TreeNode *u = upper_walk.Next();
  if (!u && upper_walk.error()) return upper_walk.error();
  auto next_lower = [&]() -> Error {
    l = lower_walk.Next();
    return l ? Error{} : lower_walk.error();
  };
  auto next_upper = [&]() -> Error {
    u = upper_walk.Next();
    return u ? Error{} : upper_walk.error();
  };

  // The lower directory whose contents are gone with it ("d/"), so that
  // nothing below it is reported.
  std::string removed_dir;
  while (l != nullptr || u != nullptr) {
    if (Error err = deadline.Check("rootfs export walk")) return err;
    // An exhausted side sorts after the other, so the remaining nodes of the live side are still
    // reported.
    int order = l == nullptr ? 1 : u == nullptr ? -1 : ComparePaths(l->path, u->path);
    if (order > 0) {
      if (Error err = change(ChangeKind::kAdd, *u)) return err;
      if (Error err = next_upper()) return err;
    } else if (order < 0) {
      // Example: lower directory "d" missing from the upper tree is reported once and sets
      // removed_dir to "d/". "d/x" is then skipped, and "e" (or "d2") resets it.
      if (removed_dir.empty() || l->path.compare(0, removed_dir.size(), removed_dir) != 0) {
        removed_dir = S_ISDIR(l->st.st_mode) ? l->path + "/" : "";
        if (Error err = change(ChangeKind::kDelete, *l)) return err;
      }
      if (Error err = next_lower()) return err;
    } else {
      auto same = SameFile(lower_root, *l, upper_root, *u, deadline);
      if (!same.ok()) return same.error();
      // A directory replaced by a non-directory also hides the lower paths below it; any other
      // matched pair clears the prefix.
      removed_dir = S_ISDIR(l->st.st_mode) && !S_ISDIR(u->st.st_mode) ? l->path + "/" : "";
      if (!*same) {
        if (Error err = change(ChangeKind::kModify, *u)) return err;
      } else if (!S_ISDIR(u->st.st_mode) && u->st.st_nlink > 1) {
        // Kept so that a later changed name of the same inode can bring its
        // unchanged names along as hard links.
        if (Error err = change(ChangeKind::kUnmodified, *u)) return err;
      }
      if (Error err = next_lower()) return err;
      if (Error err = next_upper()) return err;
    }
  }
  return {};
}

}  // namespace tavik::rootfs
