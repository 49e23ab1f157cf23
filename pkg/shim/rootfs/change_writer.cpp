/*
 * Writes the changes reported by Changes as a pax tar stream through libarchive, whose output
 * reaches the caller's ByteSink through WriteCallback. WriteDiff builds a ChangeWriter over the
 * upper tree, feeds HandleChange to Changes, and finishes with Close. HandleChange turns deletions
 * into ".wh." whiteout entries and passes the rest to WriteChange. WriteChange builds a Header
 * from the node's stat, resolves hard links through inode_src_ and inode_refs_, and emits parent
 * directories first through IncludeParents. It then writes the header and, for a regular file, its
 * data through CopyContent. added_dirs_ is shared by every call, and failures of Open and of the
 * sink are kept in open_error_ and sink_error_.
 */
#include "pkg/shim/rootfs/change_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::rootfs {

using osutil::UniqueFd;

namespace {

// Size of copy_buf_, allocated once per writer, so each pread in CopyContent reads at most this
// much.
constexpr std::size_t kCopyBlock = 128 * 1024;
constexpr char kCapsName[] = "security.capability";

// "security.capability" of a path, not following links; empty when absent.
int ReadCaps(const std::string &path, std::string *caps) {
  caps->clear();
  // The first call asks for the size and the second reads the value; if the value grew in between,
  // the read fails with ERANGE and the loop asks again.
  for (;;) {
    ssize_t size = ::lgetxattr(path.c_str(), kCapsName, nullptr, 0);
    // A missing attribute or a file system without xattrs is not an error: caps stays empty and 0
    // is returned. Any other failure comes back as the raw errno, not as an Error.
    if (size < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
    caps->resize(static_cast<std::size_t>(size));
    ssize_t n = ::lgetxattr(path.c_str(), kCapsName, caps->data(), caps->size());
    if (n >= 0) {
      caps->resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
  }
}

// The data extents of an open file up to `size`, found with SEEK_DATA and
// SEEK_HOLE; a file system that cannot tell reports the whole file as data.
Error DataExtents(int fd, const std::string &path, std::int64_t size,
                  std::vector<std::pair<std::int64_t, std::int64_t>> *out) {
  out->clear();
  std::int64_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole from here to the end
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        // One extent {0, size}, which WriteChange recognises as a file that is not sparse.
        out->assign(1, {0, size});
        return {};
      }
      return SysError("lseek", path);
    }
    // Data at or beyond `size` is not exported, and the extent found next is clipped to `size`.
    // Example: size 10000, data 0..4096, a hole to 8192, data after it gives {0,4096},{8192,1808}.
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return SysError("lseek", path);
    std::int64_t end = std::min<std::int64_t>(hole, size);
    out->push_back({data, end - data});
    pos = end;
  }
  return {};
}

// Fed to the tar writer for the holes of a sparse entry, which it skips.
const char kZeros[128 * 1024] = {};

// "a/b/c" gives "a/b", "a/" gives "a", and a name without a slash gives ".", which callers treat
// as the top of the tree.
std::string DirName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

struct ChangeWriter::Header {
  std::string name;
  mode_t type = AE_IFREG;  // AE_IF* file type
  bool hardlink = false;
  std::string linkname;  // symbolic link target or hard link name
  // Permission bits plus setuid, setgid and sticky (st_mode & 07777).
  unsigned mode = 0;
  std::uint64_t uid = 0, gid = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  unsigned devmajor = 0, devminor = 0;
  // Raw bytes of security.capability; when empty, no xattr record is written.
  std::string caps;
  // Data extents of a sparse regular file (offset, length); empty for any
  // other entry.
  std::vector<std::pair<std::int64_t, std::int64_t>> sparse;
  // Decides the sparse map separately from `sparse`, because a file that is all hole is sparse
  // with an empty extent list.
  bool is_sparse = false;
};

// libarchive's write callback; `data` is the ChangeWriter passed to archive_write_open2. After the
// first sink failure every later call fails at once, and the sink's error stays in sink_error_ for
// SinkError to report.
long WriteCallback(archive *, void *data, const void *buf, std::size_t size) {
  auto *w = static_cast<ChangeWriter *>(data);
  if (w->sink_error_) return -1;
  if (Error err = w->sink_(buf, size)) {
    w->sink_error_ = err;
    return -1;
  }
  return static_cast<long>(size);
}

// Open runs here, but its failure is not thrown: it is kept in open_error_ and returned by the
// first WriteHeader or Close.
ChangeWriter::ChangeWriter(ByteSink sink, std::string source, std::int64_t whiteout_time, Deadline deadline)
    : sink_(std::move(sink)),
      source_(std::move(source)),
      whiteout_time_(whiteout_time),
      deadline_(deadline),
      copy_buf_(new char[kCopyBlock]) {
  open_error_ = Open();
}

ChangeWriter::~ChangeWriter() {
  if (archive_ != nullptr) archive_write_free(archive_);
}

Error ChangeWriter::Open() {
  archive_ = archive_write_new();
  if (archive_ == nullptr) return NewError("archive_write_new failed");
  // Records are written only when an entry needs them, and extended
  // attributes only in the SCHILY form that OCI layer readers know.
  if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      archive_write_set_format_option(archive_, "pax", "xattrheader", "SCHILY") != ARCHIVE_OK ||
      archive_write_add_filter_none(archive_) != ARCHIVE_OK ||
      // The stream ends right after the two zero blocks: no padding to a
      // record size, so an empty changeset is exactly 1024 bytes.
      archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
      archive_write_open2(archive_, this, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    // archive_error_string may return null, hence the fallback text.
    return NewError(archive_error_string(archive_) ? archive_error_string(archive_) : "cannot open tar writer");
  }
  return {};
}

// The sink's own error comes first, because libarchive only sees the callback return -1. Otherwise
// libarchive's message is used, or `fallback` when it has none.
Error ChangeWriter::SinkError(const char *fallback) {
  if (sink_error_) return sink_error_;
  const char *text = archive_error_string(archive_);
  return NewError(text ? text : fallback);
}

Error ChangeWriter::WriteHeader(const Header &hdr) {
  if (open_error_) return open_error_;
  archive_entry *e = archive_entry_new();
  if (e == nullptr) return NewError("archive_entry_new failed");
  // Frees the entry on every return path, the failing ones included.
  osutil::ScopeExit entry_free([e] { archive_entry_free(e); });
  archive_entry_copy_pathname(e, hdr.name.c_str());
  archive_entry_set_filetype(e, hdr.type);
  archive_entry_set_perm(e, hdr.mode);
  archive_entry_set_uid(e, static_cast<la_int64_t>(hdr.uid));
  archive_entry_set_gid(e, static_cast<la_int64_t>(hdr.gid));
  archive_entry_set_size(e, hdr.size);
  if (hdr.is_sparse) {
    // An entry without data extents is all hole: one empty extent at the
    // end keeps it sparse (libarchive treats an empty map as not sparse).
    if (hdr.sparse.empty()) archive_entry_sparse_add_entry(e, hdr.size, 0);
    for (const auto &[offset, length] : hdr.sparse) archive_entry_sparse_add_entry(e, offset, length);
  }
  archive_entry_set_mtime(e, hdr.mtime, 0);
  // The hard link is checked first, so a second name of a symbolic link is written as a hard link,
  // not as a symlink.
  if (hdr.hardlink) {
    archive_entry_copy_hardlink(e, hdr.linkname.c_str());
  } else if (hdr.type == AE_IFLNK) {
    archive_entry_copy_symlink(e, hdr.linkname.c_str());
  }
  if (hdr.type == AE_IFCHR || hdr.type == AE_IFBLK) {
    archive_entry_set_rdevmajor(e, hdr.devmajor);
    archive_entry_set_rdevminor(e, hdr.devminor);
  }
  if (!hdr.caps.empty()) archive_entry_xattr_add_entry(e, kCapsName, hdr.caps.data(), hdr.caps.size());
  int rc = archive_write_header(archive_, e);
  // Warnings from libarchive are accepted; only codes below ARCHIVE_WARN fail.
  if (rc < ARCHIVE_WARN) return SinkError("cannot write header");
  return {};
}

Error ChangeWriter::CopyContent(int fd, const std::string &source, std::int64_t size, const std::vector<Extent> &data) {
  // The writer takes the whole file, holes included, in order; it skips
  // the holes of a sparse entry without looking at the bytes.
  std::int64_t copied = 0;
  // Feeds zeros from `copied` up to `end`, at most sizeof kZeros per call, and checks the deadline
  // on each round.
  auto feed_hole = [&](std::int64_t end) -> Error {
    while (copied < end) {
      if (Error err = deadline_.Check("rootfs export copy")) return err;
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - copied, sizeof kZeros));
      if (archive_write_data(archive_, kZeros, want) < 0)
        return Errorf("failed to copy: %w", SinkError("cannot write data"));
      copied += static_cast<std::int64_t>(want);
    }
    return {};
  };
  // Example: extents {0,4096},{8192,1808} of a 10000-byte file give data 0..4096, zeros
  // 4096..8192, then data 8192..10000; the final feed_hole has nothing left.
  for (const auto &[offset, length] : data) {
    if (Error err = feed_hole(offset)) return err;
    const std::int64_t end = offset + length;
    while (copied < end) {
      if (Error err = deadline_.Check("rootfs export copy")) return err;
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - copied, kCopyBlock));
      // The read offset is `copied`, which the hole feeding keeps equal to the file offset of the
      // next byte.
      ssize_t n = ::pread(fd, copy_buf_.get(), want, copied);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("failed to copy: %w", SysError("read", source));
      }
      // End of file came before the extent's end, so the file is shorter than its header says.
      if (n == 0) return NewError("short write copying file");
      if (archive_write_data(archive_, copy_buf_.get(), static_cast<std::size_t>(n)) < 0) {
        return Errorf("failed to copy: %w", SinkError("cannot write data"));
      }
      copied += n;
    }
  }
  if (Error err = feed_hole(size)) return err;
  // Guards against the byte count written not matching the size in the header.
  if (copied != size) return NewError("short write copying file");
  return {};
}

// Before an entry, writes its parent directory as a kModify change unless added_dirs_ already has
// it. WriteChange calls back here for that parent, so missing ancestors come out top down: for
// "a/b/c", "a" is written, then "a/b", then "a/b/c".
Error ChangeWriter::IncludeParents(const Header &hdr) {
  std::string name = hdr.name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  std::string parent = DirName(name);
  if (!name.empty() && parent != ".") {
    // The name is recorded before it is written, so the nested call for the same directory cannot
    // emit it twice.
    if (added_dirs_.insert(parent).second) {
      std::string pname = source_ + "/" + parent;
      struct stat st;
      if (::stat(pname.c_str(), &st) != 0) return SysError("stat", pname);
      std::string caps;
      int caps_errno = ReadCaps(pname, &caps);
      if (Error err = WriteChange(ChangeKind::kModify, parent, st, caps, caps_errno)) return err;
    }
  }
  // Directories written for their own sake are recorded without the trailing slash, the form
  // DirName gives for their children.
  if (hdr.type == AE_IFDIR && !hdr.hardlink) added_dirs_.insert(name);
  return {};
}

Error ChangeWriter::HandleChange(ChangeKind kind, const TreeNode &node) {
  // The deadline is checked once per change, and CopyContent checks it again for each block.
  if (Error err = deadline_.Check("rootfs export write")) return err;
  if (kind == ChangeKind::kDelete) {
    Header hdr;
    std::string dir = DirName(node.path);
    // "d/x" becomes "d/.wh.x" and a top-level "x" becomes ".wh.x". Other fields keep the Header
    // defaults: an empty regular file with mode 0.
    hdr.name = (dir == "." ? "" : dir + "/") + ".wh." + osutil::BaseName(node.path);
    hdr.mtime = whiteout_time_;
    if (Error err = IncludeParents(hdr)) return err;
    if (Error err = WriteHeader(hdr)) return Errorf("failed to write whiteout header: %w", err);
    return {};
  }
  return WriteChange(kind, node.path, node.st, node.caps, node.caps_errno);
}

Error ChangeWriter::WriteChange(ChangeKind kind, const std::string &path, const struct stat &st,
                                const std::string &caps, int caps_errno) {
  const std::string source = source_ + "/" + path;
  Header hdr;
  switch (st.st_mode & S_IFMT) {
    case S_IFSOCK:
      // Nothing is written for a socket, and its parents are not included either.
      return {};  // a socket cannot be carried in a tar
    case S_IFLNK: {
      auto link = osutil::ReadLink(source);
      if (!link.ok()) return link.error();
      hdr.type = AE_IFLNK;
      hdr.linkname = *link;
      break;
    }
    case S_IFDIR:
      hdr.type = AE_IFDIR;
      break;
    case S_IFCHR:
      hdr.type = AE_IFCHR;
      break;
    case S_IFBLK:
      hdr.type = AE_IFBLK;
      break;
    case S_IFIFO:
      hdr.type = AE_IFIFO;
      break;
    default:
      hdr.type = AE_IFREG;
      // Only regular files (and any type not listed above) get a size; every other type is written
      // with size 0.
      hdr.size = st.st_size;
      break;
  }
  hdr.name = path;
  if (hdr.type == AE_IFDIR) hdr.name += '/';
  hdr.mode = st.st_mode & 07777;
  hdr.uid = st.st_uid;
  hdr.gid = st.st_gid;
  // Only whole seconds are written; the nanoseconds are dropped.
  hdr.mtime = st.st_mtim.tv_sec;
  if (hdr.type == AE_IFCHR || hdr.type == AE_IFBLK) {
    hdr.devmajor = major(st.st_rdev);
    hdr.devminor = minor(st.st_rdev);
  }

  // Names of one inode that this export links to its first written name.
  std::vector<std::string> additional_links;
  // For a non-directory with several links, the first name written carries the data and later
  // names become size-0 hard links to it. Unchanged names met before any written name are parked
  // in inode_refs_; unchanged names met after one was written take the hard-link branch and are
  // written.
  bool linked = hdr.type != AE_IFDIR && st.st_nlink > 1;
  if (linked) {
    auto src = inode_src_.find(st.st_ino);
    if (src != inode_src_.end()) {
      hdr.hardlink = true;
      hdr.linkname = src->second;
      hdr.size = 0;
    } else {
      if (kind == ChangeKind::kUnmodified) {
        inode_refs_[st.st_ino].push_back(hdr.name);
        return {};
      }
      inode_src_.emplace(st.st_ino, hdr.name);
      auto refs = inode_refs_.find(st.st_ino);
      if (refs != inode_refs_.end()) {
        additional_links = std::move(refs->second);
        inode_refs_.erase(refs);
      }
    }
  } else if (kind == ChangeKind::kUnmodified) {
    // An unchanged file with one link needs no entry.
    return {};
  }

  // The capability read error matters only for entries that are written, so it is checked after
  // the early returns.
  if (caps_errno != 0) return Errorf("failed to get capabilities xattr: %w", SysError("lgetxattr", source, caps_errno));
  hdr.caps = caps;

  UniqueFd content;
  std::vector<Extent> data;
  // Only a regular file with data of its own is opened; hard links and empty files have none to
  // copy.
  if (hdr.type == AE_IFREG && !hdr.hardlink && hdr.size > 0) {
    content.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!content) return Errorf("failed to open path: %v: %w", source, SysError("open", source));
    if (Error err = DataExtents(content.get(), source, hdr.size, &hdr.sparse)) return err;
    // Example: size 10000 with extents {0,10000} is not sparse and its map is cleared. Extents
    // {0,4096},{8192,1808}, or none at all, make it sparse.
    hdr.is_sparse = !(hdr.sparse.size() == 1 && hdr.sparse[0].first == 0 && hdr.sparse[0].second == hdr.size);
    if (!hdr.is_sparse) hdr.sparse.clear();
    data = hdr.is_sparse ? hdr.sparse : std::vector<Extent>{{0, hdr.size}};
  }

  // Parents come before the header, and the data follows the header at once.
  if (Error err = IncludeParents(hdr)) return err;
  if (Error err = WriteHeader(hdr)) return Errorf("failed to write file header: %w", err);
  if (content) {
    if (Error err = CopyContent(content.get(), source, hdr.size, data)) return err;
  }

  const std::string first = hdr.name;
  // Each parked name is written as a size-0 hard link to the first name, with the same metadata
  // and no sparse map. Its own parents are included first.
  for (std::string &extra : additional_links) {
    hdr.name = std::move(extra);
    hdr.hardlink = true;
    hdr.linkname = first;
    hdr.size = 0;
    hdr.is_sparse = false;
    hdr.sparse.clear();
    if (Error err = IncludeParents(hdr)) return err;
    if (Error err = WriteHeader(hdr)) return Errorf("failed to write file header: %w", err);
  }
  return {};
}

Error ChangeWriter::Close() {
  // An Open failure is reported here even when no entry was written.
  if (open_error_) return Errorf("failed to close tar writer: %w", open_error_);
  // Writes the end-of-archive blocks and flushes them through WriteCallback.
  int rc = archive_write_close(archive_);
  if (rc != ARCHIVE_OK) return Errorf("failed to close tar writer: %w", SinkError("cannot close"));
  return {};
}

Error WriteDiff(const std::string &lower_root, const std::string &upper_root, const ByteSink &sink, Deadline deadline) {
  // One time for every whiteout of this export: the moment writing began,
  // rounded to the nearest second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t whiteout_time = std::chrono::round<std::chrono::seconds>(now).count();
  // The source is the upper root, so file content and the link targets written come from the upper
  // tree.
  ChangeWriter writer(sink, upper_root, whiteout_time, deadline);
  Error err = Changes(
      lower_root, upper_root, [&](ChangeKind kind, const TreeNode &node) { return writer.HandleChange(kind, node); },
      deadline);
  if (err) return Errorf("failed to create diff tar stream: %w", err);
  // Reached only when the walk succeeded; on an earlier error the writer is freed without writing
  // the end blocks.
  return writer.Close();
}

}  // namespace tavik::rootfs
