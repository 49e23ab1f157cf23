/*
 * Walks one directory tree depth first on a thread started by the constructor, recording for each
 * path its lstat result and its "security.capability". The walking thread fills batches of 512
 * nodes and pushes them onto a deque of at most 16 batches. Next takes one whole batch at a time
 * under the mutex, so locking happens per batch rather than per path. Each directory's names are
 * sorted by byte, which gives the order ComparePaths defines. The destructor sets stop_, which
 * makes Flush refuse and the walk end without an error.
 */
#include "pkg/shim/rootfs/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "pkg/osutil/unique_fd.h"

namespace tavik::rootfs {

using osutil::UniqueFd;
namespace {

constexpr std::size_t kBatch = 512;
// Memory is bounded to these 16 queued batches, plus the one being filled and the consumer's
// current one.
constexpr std::size_t kMaxQueuedBatches = 16;
// Up to this depth every directory on the way down stays open; deeper ones
// are opened again from the root when the walk returns to them, so a deep
// tree cannot run the process out of descriptors.
constexpr std::size_t kOpenDepth = 32;

// The names of a directory, "." and ".." left out, in byte order.
Error ReadNames(int fd, const std::string &path, std::vector<std::string> *names) {
  // Aligned for the dirent64 casts below; each getdents64 call reads up to 32 KiB of entries.
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("readdirent", path);
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
      // The offset advances before the skip, so "." and ".." do not stall the loop.
      off += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      names->emplace_back(name);
    }
  }
  // std::string compares bytes as unsigned char. Since names hold no "/", "a" sorts before "a-c",
  // and a/b is met before a-c, as ComparePaths expects.
  std::sort(names->begin(), names->end());
  return {};
}

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

// getxattrat(2) (Linux 6.13): the attribute of a name in an open directory,
// without walking the whole path again.
struct XattrArgs {
  // The layout the kernel reads: the buffer address as a 64-bit value, its size, and flags.
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

// Once any call sees ENOSYS, every thread uses lgetxattr from then on. Relaxed order suffices: a
// stale false costs only one more ENOSYS.
std::atomic<bool> g_getxattrat_missing{false};

ssize_t GetCaps(int dirfd, const char *name, const std::string &path, void *buf, std::size_t size) {
  if (!g_getxattrat_missing.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
    long n = ::syscall(SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, "security.capability", &args, sizeof args);
    // Any result except ENOSYS is final, errors included.
    if (n >= 0 || errno != ENOSYS) return n;
    g_getxattrat_missing.store(true, std::memory_order_relaxed);
  }
  return ::lgetxattr(path.c_str(), "security.capability", buf, size);
}

void ReadCaps(int dirfd, const char *name, const std::string &path, TreeNode *node) {
  // Larger values take the ERANGE path below.
  char buf[256];
  ssize_t n = GetCaps(dirfd, name, path, buf, sizeof buf);
  if (n >= 0) {
    node->caps.assign(buf, static_cast<std::size_t>(n));
    return;
  }
  // A missing attribute, or a filesystem without xattrs, leaves caps empty and caps_errno 0.
  if (errno == ENODATA || errno == ENOTSUP) return;
  if (errno == ERANGE) {
    // Asks for the size, then reads. The value may change in between, so caps is resized to what
    // the read returned.
    ssize_t size = GetCaps(dirfd, name, path, nullptr, 0);
    if (size >= 0) {
      node->caps.resize(static_cast<std::size_t>(size));
      n = GetCaps(dirfd, name, path, node->caps.data(), node->caps.size());
      if (n >= 0) {
        node->caps.resize(static_cast<std::size_t>(n));
        return;
      }
    }
  }
  // Any other failure is recorded, and partial data is dropped.
  node->caps_errno = errno;
  node->caps.clear();
}

}  // namespace

// Example: in "a/b" against "a-c", index 1 compares 0 for "/" with 0x2d for "-", giving -1. Equal
// prefixes put the shorter first, so "a/b" comes before "a/b/c".
int ComparePaths(const std::string &a, const std::string &b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

TreeWalker::TreeWalker(std::string root) : root_(std::move(root)) {
  // Started in the body, after every member exists, since Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

TreeWalker::~TreeWalker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so Flush's wait predicate cannot miss it.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TreeWalker::Run() {
  // The partial batch is flushed only after a clean walk. After an error, Next delivers the queued
  // batches first and then reports the error.
  Error err = Walk();
  if (!err) Flush();
  std::lock_guard<std::mutex> lock(mu_);
  walk_error_ = err;
  done_ = true;
  cv_.notify_all();
}

bool TreeWalker::Flush() {
  if (filling_.empty()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // Blocks the walker while 16 batches wait, which is the backpressure on the consumer.
  cv_.wait(lock, [this] { return stop_ || queue_.size() < kMaxQueuedBatches; });
  if (stop_) return false;
  queue_.push_back(std::move(filling_));
  filling_.clear();
  filling_.reserve(kBatch);
  cv_.notify_all();
  return true;
}

bool TreeWalker::Emit(TreeNode node) {
  filling_.push_back(std::move(node));
  // Flushes once the batch reaches 512; returns false only when stopped.
  return filling_.size() < kBatch || Flush();
}

Error TreeWalker::Walk() {
  // One open directory: its path relative to the root, its sorted names, and the index of the next
  // one. fd is empty for the root and for levels closed because of depth.
  struct Level {
    std::string rel;
    std::vector<std::string> names;
    std::size_t next = 0;
    UniqueFd fd;
  };
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return SysError("open", root_);
  std::vector<Level> stack;
  stack.emplace_back();
  if (Error err = ReadNames(root.get(), root_, &stack.back().names)) return err;
  filling_.reserve(kBatch);

  std::string full;
  while (!stack.empty()) {
    // level and name below are used only before the push_back, which may reallocate the stack.
    Level &level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string &name = level.names[level.next++];
    int dirfd = root.get();
    if (!level.rel.empty()) {
      // A deep level closed earlier is reopened from the root by its relative path.
      if (!level.fd) {
        level.fd.reset(::openat(root.get(), level.rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!level.fd) return SysError("open", root_ + "/" + level.rel);
      }
      dirfd = level.fd.get();
    }
    TreeNode node;
    node.path = level.rel.empty() ? name : level.rel + "/" + name;
    full.assign(root_).append("/").append(node.path);
    // Not following links, so a symlink is reported as itself and never entered.
    if (::fstatat(dirfd, name.c_str(), &node.st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", full);
    ReadCaps(dirfd, name.c_str(), full, &node);

    if (S_ISDIR(node.st.st_mode)) {
      Level child;
      child.rel = node.path;
      // Opened relative to its parent with O_NOFOLLOW, so a directory swapped for a symlink after
      // the stat fails here.
      child.fd.reset(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.fd) return SysError("open", full);
      // Its names are read before the node is emitted, so an unreadable directory fails the walk
      // before its entry is reported.
      if (Error err = ReadNames(child.fd.get(), full, &child.names)) return err;
      // With 32 levels already on the stack, the parent's descriptor is closed; it is reopened
      // when the walk returns to it.
      if (stack.size() >= kOpenDepth) level.fd.reset();
      // Emitted before its children, so a directory always precedes its contents.
      if (!Emit(std::move(node))) return {};
      stack.push_back(std::move(child));
    } else if (!Emit(std::move(node))) {
      return {};
    }
  }
  return {};
}

const TreeNode *TreeWalker::Next() {
  // Served from the current batch without locking.
  if (pos_ < current_.size()) return &current_[pos_++];
  if (error_) return nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty() || done_; });
  if (queue_.empty()) {
    // The walk's error is copied only once the queue is empty, after every node met before the
    // failure has been delivered.
    error_ = walk_error_;
    return nullptr;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // Wakes a walker blocked in Flush on a full queue.
  cv_.notify_all();
  pos_ = 0;
  // Flush never queues an empty batch, so current_ has an element.
  return &current_[pos_++];
}

}  // namespace tavik::rootfs
