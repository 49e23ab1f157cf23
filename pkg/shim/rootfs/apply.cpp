/*
 * Applies an uncompressed tar layer changeset onto a target directory, one Applier per call. Run
 * opens the target as an O_PATH root, reads headers with libarchive and hands each to ApplyEntry.
 * ApplyEntry turns whiteout and opaque-marker names into removals; otherwise it clears the name,
 * creates the entry under a parent opened inside the root, and sets owner, attributes, mode and
 * times. The parent descriptor is reused while entries stay in one directory, and resolved paths
 * written are kept for later opaque markers. Directory times are stamped again after the last
 * entry. Type flags of files are read back from the stream with pread, which needs a seekable
 * stream.
 */
#include "pkg/shim/rootfs/apply.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/in_root.h"
#include "pkg/shim/rootfs/log.h"

namespace tavik::rootfs {

using osutil::UniqueFd;
namespace {

// Names starting with this remove the rest of the name from their directory: ".wh.foo" removes
// "foo".
constexpr char kWhiteoutPrefix[] = ".wh.";
// This exact name empties its directory of what this apply has not written; it also starts with
// the whiteout prefix, so it is checked first.
constexpr char kOpaqueMarker[] = ".wh..wh..opq";
const Error kErrInvalidArchive = NewError("invalid archive");

// Everything before the last slash, or "" for a top-level name: "a/b/c" gives "a/b", "c" gives "".
std::string DirName(const std::string &rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// An empty dir stands for the root, so no slash is added: Join("", "x") is "x", Join("a", "x") is
// "a/x".
std::string Join(const std::string &dir, const std::string &name) { return dir.empty() ? name : dir + "/" + name; }

// Decided once per process. The initial namespace's uid_map reads "0 0 4294967295", and any other
// first line, or one that does not parse, counts as a user namespace. An unreadable map does not.
bool InUserNamespace() {
  static const bool in_userns = [] {
    auto map = osutil::ReadFile("/proc/self/uid_map");
    if (!map.ok()) return false;
    unsigned long inside = 0, outside = 0, count = 0;
    return std::sscanf(map->c_str(), "%lu %lu %lu", &inside, &outside, &count) != 3 || inside != 0 || outside != 0 ||
           count != 4294967295UL;
  }();
  return in_userns;
}

// Times outside what nanoseconds since 1970 can hold in a signed 64-bit
// count become 1970-01-01.
timespec BoundTime(std::int64_t sec, long nsec) {
  // 9223372036 seconds is the largest whole count whose nanoseconds still fit int64; negative
  // seconds fall back as well.
  constexpr std::int64_t kMaxSec = INT64_MAX / 1000000000;
  if (sec < 0 || sec > kMaxSec) return timespec{0, 0};
  return timespec{static_cast<time_t>(sec), nsec};
}

// The type flags of a regular file: '0', the old '\0', and GNU's sparse 'S'.
// libarchive files every flag it does not know, and the contiguous file '7',
// as a regular file too; those are refused.
bool IsRegularFileFlag(char flag) { return flag == '0' || flag == '\0' || flag == 'S'; }

Error UnhandledType(char flag) {
  // Printed as the unsigned byte value, so 'Z' reads 90 and '7' 55, never negative for bytes above
  // 127.
  return Errorf("unhandled tar header type %d", static_cast<int>(static_cast<unsigned char>(flag)));
}

// Headers that only describe the entry after them: pax extended and global
// headers, GNU long names and links, Solaris ACLs, GNU volume labels.
bool IsExtensionFlag(char flag) { return flag != '\0' && std::strchr("xXgLKAV", flag) != nullptr; }

// The size field of a tar header: octal text, or base-256 when its first
// byte has the high bit set. -1 when it is neither.
std::int64_t HeaderSize(const unsigned char *h) {
  // Bytes 124 to 135 of a 512-byte ustar header hold the size.
  const unsigned char *field = h + 124;
  std::int64_t size = 0;
  if (field[0] & 0x80) {
    // In base-256 the first byte only marks the encoding; the other 11 bytes are big-endian, and
    // the guard stops before a shift would overflow int64.
    for (int i = 1; i < 12; ++i) {
      if (size > (INT64_MAX >> 8)) return -1;
      size = (size << 8) | field[i];
    }
    return size;
  }
  // Leading spaces and NULs are skipped, then octal digits are read up to the first other byte:
  // "00000001750 " gives 1000, and a field with no digits gives 0.
  int i = 0;
  while (i < 12 && (field[i] == ' ' || field[i] == '\0')) ++i;
  for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) size = size * 8 + (field[i] - '0');
  return size;
}

// State of one apply: the root descriptor and its kernel path, the stream, the parent cache, the
// resolved paths written so far, and the directories whose times Run sets again at the end. Run
// calls Open before any entry, so ApplyEntry can rely on root_.
class Applier {
 public:
  Applier(std::string target) : target_(std::move(target)) {}

  Error Run(int fd);

 private:
  Result<char> TypeFlag(archive *a);
  Error Open();
  Error ApplyEntry(archive *a, archive_entry *e);
  // The parent directory `rel` (lexical, relative to the root) resolved in
  // the root and made when missing; its resolved relative path in *resolved.
  Result<int> Parent(const std::string &rel, std::string *resolved);
  std::string Resolved(int fd, const std::string &lexical);
  Error Opaque(int dirfd, const std::string &resolved);
  Error CopyData(archive *a, int fd, const std::string &path, std::int64_t size);
  Error SetMetadata(archive_entry *e, int parent, const std::string &base, const std::string &path, bool symlink);
  Error SetMode(int parent, const std::string &base, const std::string &path, mode_t mode);
  Error SetTimes(int parent, const std::string &base, const std::string &path, const timespec times[2]);

  std::string target_;
  int stream_ = -1;
  // Offset of the stream when Run began; libarchive's header positions count from it. It is -1
  // when lseek fails, as on a pipe, which makes TypeFlag refuse.
  off_t stream_start_ = -1;
  UniqueFd root_;
  // Kernel path of the root, stripped from parents' kernel paths to get root-relative resolved
  // paths.
  std::string root_real_;
  // The last parent used: entries of one directory come together.
  std::string cached_rel_ = "\x01";
  std::string cached_resolved_;
  UniqueFd cached_fd_;
  // Resolved root-relative paths of every entry made in this apply; an opaque marker keeps these.
  std::unordered_set<std::string> unpacked_;
  struct DirTimes {
    std::string path;  // resolved, relative to the root
    timespec times[2];
  };
  // Directories in archive order with the times their entries carry.
  std::vector<DirTimes> dirs_;
};

// The type flag of the current entry's own header, read back from the
// stream (libarchive does not report it): past the extension headers that
// start where libarchive says the entry's headers start.
Result<char> Applier::TypeFlag(archive *a) {
  // Without a start offset a header's file offset cannot be computed.
  if (stream_start_ < 0) return NewError("changeset stream is not seekable: its type flags cannot be checked");
  std::int64_t pos = archive_read_header_position(a);
  // At most 64 headers are walked. Each extension header is skipped together with its data padded
  // to 512: a pax header at 0 with size 30 moves pos to 512 + 512 = 1024, where the entry's own
  // header is read.
  for (int i = 0; i < 64 && pos >= 0; ++i) {
    unsigned char h[512];
    ssize_t n = ::pread(stream_, h, sizeof h, stream_start_ + pos);
    if (n != static_cast<ssize_t>(sizeof h)) break;
    // Byte 156 is the type flag of a ustar header.
    const char flag = static_cast<char>(h[156]);
    if (!IsExtensionFlag(flag)) return flag;
    std::int64_t size = HeaderSize(h);
    // A bad size, or one that would push pos past INT64_MAX, ends the walk with an error.
    if (size < 0 || size > INT64_MAX - pos - 1024) break;
    pos += 512 + ((size + 511) & ~std::int64_t{511});
  }
  return NewError("tar header of an entry cannot be read back");
}

Error Applier::Open() {
  // O_PATH: the root only serves as a base for *at calls and /proc lookups.
  root_.reset(::open(target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_) return SysError("open", target_);
  root_real_ = Resolved(root_.get(), target_);
  return {};
}

// Reads the /proc link of fd, which the kernel keeps as the directory's current path with links
// already followed. readlink adds no terminator, so its returned length builds the string. On
// failure the lexical path is returned.
std::string Applier::Resolved(int fd, const std::string &lexical) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return lexical;
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<int> Applier::Parent(const std::string &rel, std::string *resolved) {
  // Entries of one directory come together, so the walk through the root runs once for each run of
  // them.
  if (rel == cached_rel_ && cached_fd_) {
    *resolved = cached_resolved_;
    return cached_fd_.get();
  }
  // Assigning closes the previously cached descriptor; make=true creates missing directories.
  cached_fd_ = OpenDirInRoot(root_.get(), rel, /*make=*/true);
  if (!cached_fd_) return SysError("mkparent", target_ + "/" + rel);
  cached_rel_ = rel;
  std::string real = Resolved(cached_fd_.get(), rel);
  // The resolved path is the kernel path minus the root's: root /t with /t/a/b gives "a/b", /t
  // itself gives "", and a root of "/" strips only the leading slash. The check on the following
  // byte keeps /tx from matching root /t.
  if (real == root_real_) {
    cached_resolved_.clear();
  } else if (real.size() > root_real_.size() && real.compare(0, root_real_.size(), root_real_) == 0 &&
             (root_real_ == "/" || real[root_real_.size()] == '/')) {
    cached_resolved_ = real.substr(root_real_ == "/" ? 1 : root_real_.size() + 1);
  } else {
    // A kernel path not under the root, or a lexical one from a failed readlink, leaves the
    // lexical path.
    cached_resolved_ = rel;
  }
  *resolved = cached_resolved_;
  return cached_fd_.get();
}

// Removes every name in the directory that this apply did not write, and descends into written
// directories so their unwritten children go too.
Error Applier::Opaque(int dirfd, const std::string &resolved) {
  // A readable descriptor: sub-directories reached below are opened O_PATH, which readdir cannot
  // use.
  UniqueFd dup(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup) return SysError("open", target_ + "/" + resolved);
  std::vector<std::string> names;
  // fdopendir owns the descriptor it is given and closedir closes it, so it gets a duplicate and
  // dup stays open for the removals.
  DIR *d = ::fdopendir(::dup(dup.get()));
  if (d == nullptr) return SysError("opendir", target_ + "/" + resolved);
  while (dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Names are collected first and removed only after closedir, so no removal runs under an open
  // directory stream.
  for (const std::string &n : names) {
    std::string rel = Join(resolved, n);
    // unpacked_ holds resolved paths, so the key joins the name onto the directory's resolved
    // path.
    if (!unpacked_.count(rel)) {
      if (Error err = osutil::RemoveAllAt(dup.get(), n, target_ + "/" + rel)) return err;
      continue;
    }
    struct stat st;
    // A kept name is descended only when it is a real directory; O_NOFOLLOW keeps a kept link from
    // being followed.
    if (::fstatat(dup.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dup.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) {
        if (Error err = Opaque(sub.get(), rel)) return err;
      }
    }
  }
  return {};
}

// Each block is written at the offset libarchive gives, so gaps between the blocks of a sparse
// entry stay holes. A partial write loops on the rest, and EINTR retries.
Error Applier::CopyData(archive *a, int fd, const std::string &path, std::int64_t size) {
  const void *buf;
  size_t len;
  la_int64_t offset;
  std::int64_t end = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &len, &offset);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; only ARCHIVE_FAILED or worse ends the copy.
    if (rc < ARCHIVE_WARN) return NewError(archive_error_string(a) ? archive_error_string(a) : "read error");
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
      ssize_t n = ::pwrite(fd, p, len, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write", path);
      }
      p += n;
      len -= static_cast<std::size_t>(n);
      offset += n;
    }
    // end is the offset after the last written byte: a size of 8192 with data only in the first
    // 4096 leaves end at 4096, and ftruncate extends the file to 8192.
    end = offset;
  }
  // A sparse entry ends in a hole.
  if (end < size && ::ftruncate(fd, size) != 0) return SysError("truncate", path);
  return {};
}

// chmod(2) follows a symbolic link and fchmodat cannot be told not to: the
// mode is set through a descriptor of the entry itself, opened without
// following, so a name swapped for a link never carries it elsewhere.
Error Applier::SetMode(int parent, const std::string &base, const std::string &path, mode_t mode) {
  UniqueFd entry(::openat(parent, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return SysError("chmod", path);
  struct stat st;
  if (::fstat(entry.get(), &st) != 0) return SysError("chmod", path);
  // A symbolic link has no mode of its own to set.
  if (S_ISLNK(st.st_mode)) return {};
  // An O_PATH descriptor refuses fchmod; its /proc name is the inode itself.
  std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  if (::chmod(self.c_str(), mode) != 0) return SysError("chmod", path);
  return {};
}

Error Applier::SetTimes(int parent, const std::string &base, const std::string &path, const timespec times[2]) {
  // times[0] is the access time and times[1] the modification time; AT_SYMLINK_NOFOLLOW stamps a
  // link itself.
  if (::utimensat(parent, base.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errorf("failed call to UtimesNanoAt for %s: %w", path, SysError("utimensat", path));
  }
  return {};
}

// Sets owner, extended attributes, mode and times in that order; the mode comes after the owner
// because chown can clear set-ID bits. The first failure returns at once, leaving the later steps
// undone.
Error Applier::SetMetadata(archive_entry *e, int parent, const std::string &base, const std::string &path,
                           bool symlink) {
  auto uid = archive_entry_uid(e);
  auto gid = archive_entry_gid(e);
  if (::fchownat(parent, base.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0) {
    Error cause = SysError("lchown", path);
    // EINVAL from lchown inside a user namespace means an ID has no mapping there, hence the hint.
    if (errno == EINVAL && InUserNamespace()) {
      cause = Errorf("%w (Hint: try increasing the number of subordinate IDs in /etc/subuid and /etc/subgid)", cause);
    }
    return Errorf("failed to Lchown %q for UID %d, GID %d: %w", path, static_cast<std::int64_t>(uid),
                  static_cast<std::int64_t>(gid), cause);
  }

  const mode_t type = archive_entry_filetype(e);
  archive_entry_xattr_reset(e);
  const char *name;
  const void *value;
  size_t size;
  std::string proc_path;
  while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
    std::string key = name;
    // trusted.* attributes are skipped with a log line.
    if (key.rfind("trusted.", 0) == 0) {
      Logf("ignored xattr %s in archive", key);
      continue;
    }
    // The parent is an O_PATH descriptor; its /proc name reaches the entry
    // without resolving the path again.
    if (proc_path.empty()) proc_path = "/proc/self/fd/" + std::to_string(parent) + "/" + base;
    // The l-variant on the /proc path gives a link entry the attribute itself.
    if (::lsetxattr(proc_path.c_str(), key.c_str(), value, size, 0) != 0) {
      // Unsupported attributes are skipped. So are user.* ones the kernel refuses with EPERM on
      // anything but regular files and directories. Any other failure ends the entry.
      if (errno == ENOTSUP || (errno == EPERM && key.rfind("user.", 0) == 0 && type != AE_IFREG && type != AE_IFDIR)) {
        Logf("ignored xattr %s in archive", key);
        continue;
      }
      return Errorf("failed to setxattr %q for key %q: %w", path, key, SysError("lsetxattr", path));
    }
  }

  if (!symlink) {
    // Permission, set-ID and sticky bits only; the file type was fixed at creation.
    if (Error err = SetMode(parent, base, path, archive_entry_perm(e) & 07777)) return err;
  }

  timespec times[2];
  times[1] = BoundTime(archive_entry_mtime(e), archive_entry_mtime_nsec(e));
  // The access time defaults to the modification time and takes the entry's own value only when
  // strictly later: atime 100.5 with mtime 100.2 keeps 100.5, while atime 90 becomes 100.2.
  times[0] = times[1];
  if (archive_entry_atime_is_set(e)) {
    std::int64_t as = archive_entry_atime(e);
    long an = archive_entry_atime_nsec(e);
    if (as > archive_entry_mtime(e) || (as == archive_entry_mtime(e) && an > archive_entry_mtime_nsec(e))) {
      times[0] = BoundTime(as, an);
    }
  }
  return SetTimes(parent, base, path, times);
}

Error Applier::ApplyEntry(archive *a, archive_entry *e) {
  const char *raw = archive_entry_pathname(e);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  if (raw == nullptr) return NewError("tar entry without a name");
  // Cleaned as an absolute path so ".." cannot climb above the root: "../outside/canary" lands at
  // "outside/canary".
  std::string clean = osutil::CleanPath(std::string("/") + raw);
  if (clean == "/") return {};  // the target itself
  const std::string rel = clean.substr(1);
  const std::string base = osutil::BaseName(rel);

  std::string resolved_parent;
  // Whiteouts and opaque markers use the same parent, so they too act on the directory as resolved
  // inside the root.
  auto parent_fd = Parent(DirName(rel), &resolved_parent);
  if (!parent_fd.ok()) return parent_fd.error();
  const int parent = *parent_fd;
  // resolved is the root-relative path after links in the parent were followed; unpacked_, dirs_
  // and messages use it.
  const std::string resolved = Join(resolved_parent, base);
  const std::string path = target_ + "/" + resolved;

  if (base == kOpaqueMarker) return Opaque(parent, resolved_parent);
  if (base.rfind(kWhiteoutPrefix, 0) == 0) {
    // sizeof counts the terminator, hence the -1: ".wh.foo" gives "foo". Empty, "." and ".." are
    // refused because they name the directory itself or its parent.
    std::string original = base.substr(sizeof kWhiteoutPrefix - 1);
    if (original.empty() || original == "." || original == "..") {
      return Errorf("invalid whiteout name: %v: %w", base, kErrInvalidArchive);
    }
    return osutil::RemoveAllAt(parent, original, Join(target_ + "/" + resolved_parent, original));
  }

  const char *hardlink = archive_entry_hardlink(e);
  const mode_t type = archive_entry_filetype(e);
  // An entry with a hard link target is never treated as a directory.
  const bool is_dir = hardlink == nullptr && type == AE_IFDIR;
  struct stat existing;
  bool exists = ::fstatat(parent, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // An existing directory stays when the entry is a directory too, so its content is merged.
  // Anything else at the name is removed first, so the creates below never meet an old name or a
  // link left there.
  if (exists && !(S_ISDIR(existing.st_mode) && is_dir)) {
    if (Error err = osutil::RemoveAllAt(parent, base, path)) return err;
    exists = false;
  }

  bool symlink = false;
  if (hardlink != nullptr) {
    // The link target is cleaned like a name, and its directory is opened inside the root without
    // making it. An empty target, the root itself, is refused with EPERM.
    std::string link = osutil::CleanPath(std::string("/") + hardlink).substr(1);
    UniqueFd link_parent = OpenDirInRoot(root_.get(), DirName(link), /*make=*/false);
    if (!link_parent) return SysError("link", target_ + "/" + link);
    if (link.empty()) return SysError("link", target_ + "/", EPERM);
    std::string link_base = osutil::BaseName(link);
    // Flags 0: when the target is a symbolic link, the new name links the link itself.
    if (::linkat(link_parent.get(), link_base.c_str(), parent, base.c_str(), 0) != 0) {
      return SysError("link", target_ + "/" + link);
    }
    struct stat st;
    // A hard link to a symbolic link keeps the link's own mode.
    symlink = ::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  } else {
    switch (type) {
      case AE_IFREG: {
        // libarchive files unknown flags as regular files too, so the header's own flag decides.
        auto flag = TypeFlag(a);
        if (!flag.ok()) return flag.error();
        if (!IsRegularFileFlag(*flag)) return UnhandledType(*flag);
        // O_EXCL and O_NOFOLLOW make a new file, never one reached through a link; 0600 holds
        // until SetMetadata sets the archive mode.
        UniqueFd fd(::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return SysError("open", path);
        if (Error err = CopyData(a, fd.get(), path, archive_entry_size(e))) return err;
        break;
      }
      case AE_IFDIR:
        // 0700 for now; SetMetadata sets the archive mode on a new or kept directory alike.
        if (!exists && ::mkdirat(parent, base.c_str(), 0700) != 0) return SysError("mkdir", path);
        break;
      case AE_IFLNK: {
        const char *target = archive_entry_symlink(e);
        if (::symlinkat(target ? target : "", parent, base.c_str()) != 0) return SysError("symlink", path);
        symlink = true;
        break;
      }
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO: {
        // Character and block devices are skipped inside a user namespace; FIFOs are still made.
        if (type != AE_IFIFO && InUserNamespace()) {
          Logf("ignored device %s in archive: running in a user namespace", path);
          return {};
        }
        dev_t dev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
        // The mode carries both the node type and its permission bits; SetMetadata sets the bits
        // again.
        if (::mknodat(parent, base.c_str(), type | (archive_entry_perm(e) & 07777), dev) != 0) {
          return SysError("mknod", path);
        }
        break;
      }
      default: {
        // Sockets and every other type fail with the flag from their own header.
        auto flag = TypeFlag(a);
        if (!flag.ok()) return flag.error();
        return UnhandledType(*flag);
      }
    }
  }

  if (Error err = SetMetadata(e, parent, base, path, symlink)) return err;
  // Same access-time rule as SetMetadata, kept so Run can stamp the directory again after its
  // children are made.
  if (is_dir) {
    DirTimes d{resolved, {}};
    d.times[1] = BoundTime(archive_entry_mtime(e), archive_entry_mtime_nsec(e));
    d.times[0] = d.times[1];
    if (archive_entry_atime_is_set(e) && (archive_entry_atime(e) > archive_entry_mtime(e) ||
                                          (archive_entry_atime(e) == archive_entry_mtime(e) &&
                                           archive_entry_atime_nsec(e) > archive_entry_mtime_nsec(e)))) {
      d.times[0] = BoundTime(archive_entry_atime(e), archive_entry_atime_nsec(e));
    }
    dirs_.push_back(std::move(d));
  }
  // Recorded only once the entry is complete, so a later opaque marker in this directory keeps it.
  unpacked_.insert(resolved);
  return {};
}

Error Applier::Run(int fd) {
  if (Error err = Open()) return err;
  stream_ = fd;
  stream_start_ = ::lseek(fd, 0, SEEK_CUR);
  archive *a = archive_read_new();
  if (a == nullptr) return NewError("archive_read_new failed");
  osutil::ScopeExit free_archive([a] { archive_read_free(a); });
  // Plain tar only: a compressed file is refused, never unpacked.
  archive_read_support_format_tar(a);
  // An empty stream reads as an archive with no entries instead of an error.
  archive_read_support_format_empty(a);
  if (archive_read_open_fd(a, fd, 1 << 20) != ARCHIVE_OK) return NewError(archive_error_string(a));
  for (;;) {
    archive_entry *e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; a failure ends the apply and leaves the entries already applied in place.
    if (rc < ARCHIVE_WARN) return NewError(archive_error_string(a) ? archive_error_string(a) : "invalid tar header");
    if (Error err = ApplyEntry(a, e)) return err;
  }
  // Directories end with the archive's times although later entries were
  // made inside them.
  for (const DirTimes &d : dirs_) {
    // Parents are opened without making them; each directory gets its recorded times, in archive
    // order.
    UniqueFd parent = OpenDirInRoot(root_.get(), DirName(d.path), /*make=*/false);
    if (!parent) return SysError("open", target_ + "/" + DirName(d.path));
    if (Error err = SetTimes(parent.get(), osutil::BaseName(d.path), target_ + "/" + d.path, d.times)) return err;
  }
  return {};
}

}  // namespace

Error ApplyChangeset(int fd, const std::string &target) {
  Applier applier(target);
  return applier.Run(fd);
}

Error ApplyTarDiff(const std::string &tar_path, const std::string &target) {
  UniqueFd fd(::open(tar_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", tar_path);
  return ApplyTarDiffFd(fd.get(), tar_path, target);
}

Error ApplyTarDiffFd(int fd, const std::string &tar_path, const std::string &target) {
  Logf("Applying changes to path, path: %s, diffTarPath: %s", target, tar_path);
  if (Error err = ApplyChangeset(fd, target)) {
    Logf("Failed to apply changes, error: %v", err);
    return err;
  }
  // Whatever follows the end-of-archive marker (record padding) is read and
  // dropped.
  char buf[65536];
  // Reads to end of file, retrying on EINTR.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0 && errno != EINTR) return SysError("read", tar_path);
  }
}

}  // namespace tavik::rootfs
