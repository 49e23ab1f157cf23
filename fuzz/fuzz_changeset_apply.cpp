// The changeset applier over any byte stream, applied into a scratch root
// with a tree of canaries beside it: whatever the stream holds, nothing
// outside the root is created, changed or removed, down to modes, owners,
// times and extended attributes; and the applier still applies a
// well-formed changeset afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "fuzz/common.h"
#include "pkg/shim/rootfs/apply.h"

namespace {

const std::string kDir = "/tmp/fuzz-apply";
const std::string kRoot = kDir + "/root";
const std::string kOutside = kDir + "/outside";
const std::string kStream = "/tmp/fuzz-apply-stream.tar";
const std::string kGoodStream = "/tmp/fuzz-apply-good.tar";

std::string ReadAll(const std::string &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Kind, mode, owner, link count, modification and change times (the change
// time moves with any chmod, chown, utimensat or setxattr), attributes and
// content of one path.
std::string Describe(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char names[1024] = {};
  ssize_t len = ::llistxattr(path.c_str(), names, sizeof names);
  std::string xattrs;
  for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[256];
    ssize_t n = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
    xattrs += std::string(names + i) + "=" + std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0) + " ";
  }
  char line[256];
  std::snprintf(line, sizeof line, "%o %u:%u n%lu m%ld.%ld c%ld.%ld ", st.st_mode, st.st_uid, st.st_gid,
                static_cast<unsigned long>(st.st_nlink), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec);
  return line + xattrs + (S_ISREG(st.st_mode) ? ReadAll(path) : "");
}

// Everything outside the root: kDir itself (the root's parent), the canary
// tree at every depth, and /tmp's own entries.
std::map<std::string, std::string> Outside() {
  std::map<std::string, std::string> tree{{kDir, Describe(kDir)}};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(kOutside, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    tree[it->path()] = Describe(it->path());
  }
  tree[kOutside] = Describe(kOutside);
  for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
    if (e.path() != kDir && e.path() != kStream) tree[e.path()] = Describe(e.path());
  }
  return tree;
}

// The root is emptied, not made anew: its parent's times are a canary too.
void FreshRoot() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(kRoot, ec)) std::filesystem::remove_all(e.path(), ec);
  ::chmod(kRoot.c_str(), 0755);
}

// A ustar header block with a valid checksum.
std::string Header(const std::string &name, char type, std::size_t size, const std::string &link = "") {
  std::string h(512, '\0');
  name.copy(h.data(), 100);
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 1600000000);
  h[156] = type;
  link.copy(h.data() + 157, 100);
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::map<std::string, std::string> g_outside;
std::map<std::string, std::string> g_good_root;

std::map<std::string, std::string> RootTree() {
  std::map<std::string, std::string> tree;
  for (const auto &e : std::filesystem::recursive_directory_iterator(kRoot)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    tree[e.path()] = std::to_string(st.st_mode) + " " + (S_ISREG(st.st_mode) ? ReadAll(e.path()) : "");
  }
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Device nodes, ownership and modes are applied for real: only in a
  // private /tmp.
  tavik::fuzz::IsolateOrDie();
  std::filesystem::create_directories(kOutside + "/deep/er");
  std::filesystem::create_directories(kRoot);
  tavik::fuzz::WriteFileOrDie(kOutside + "/canary", "canary\n", 0600);
  tavik::fuzz::WriteFileOrDie(kOutside + "/deep/er/file", "deeper\n", 0600);
  std::filesystem::create_symlink("canary", kOutside + "/link");
  const timespec times[2] = {{1700000000, 0}, {1600000000, 0}};
  for (const std::string &path :
       {kOutside, kOutside + "/canary", kOutside + "/deep", kOutside + "/deep/er", kOutside + "/deep/er/file", kDir}) {
    tavik::fuzz::Check(::chown(path.c_str(), 4321, 8765) == 0 &&
                           ::setxattr(path.c_str(), "user.c", "kept", 4, 0) == 0 &&
                           ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0,
                       "the canaries are set up");
  }
  tavik::fuzz::WriteFileOrDie(kStream, "", 0600);
  // Files, a directory, a link and a hard link: what every checkpoint holds.
  std::string good = Header("etc/", '5', 0) + Header("etc/hosts", '0', 5) + std::string("host\n") +
                     std::string(507, '\0') + Header("bin/sh", '2', 0, "busybox") +
                     Header("etc/hosts2", '1', 0, "etc/hosts") + std::string(1024, '\0');
  tavik::fuzz::WriteFileOrDie(kGoodStream, good, 0600);
  FreshRoot();
  tavik::fuzz::Check(!tavik::rootfs::ApplyTarDiff(kGoodStream, kRoot), "a well-formed changeset applies");
  g_good_root = RootTree();
  tavik::fuzz::Check(g_good_root.size() == 5 && ReadAll(kRoot + "/etc/hosts2") == "host\n",
                     "a well-formed changeset lands as written");
  g_outside = Outside();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FreshRoot();
  tavik::fuzz::WriteFileOrDie(kStream, std::string_view(reinterpret_cast<const char *>(data), size), 0600);

  tavik::Error err = tavik::rootfs::ApplyTarDiff(kStream, kRoot);
  (void)err;  // Refusing is fine; escaping is not.

  struct stat st {};
  tavik::fuzz::Check(::lstat(kRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the root is still a directory");
  tavik::fuzz::Check(Outside() == g_outside, "nothing outside the root is created, changed or removed");
  // Whatever the input did (descriptors, mask, working directory), the next
  // well-formed changeset applies as before.
  FreshRoot();
  tavik::fuzz::Check(!tavik::rootfs::ApplyTarDiff(kGoodStream, kRoot), "a well-formed changeset still applies");
  tavik::fuzz::Check(RootTree() == g_good_root, "a well-formed changeset still lands as written");
  return 0;
}
