// Archiving a tmpfs mount's tree the way CRIU's dump asks GNU tar to.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/shim/criu_gate/tmpfs_tar.h"

namespace tavik::tmpfs_tar {
namespace {

// The data regions of the open file `fd` of `size` bytes, found with
// SEEK_DATA and SEEK_HOLE; one region for the whole file where holes cannot
// be told.
std::vector<std::pair<off_t, off_t>> DataRegions(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> regions;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    if (data < 0) return {{0, size}};
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    regions.emplace_back(data, std::min(hole, size) - data);
    at = hole;
  }
  return regions;
}

// Writes a regular file: its header with the map of its data regions (a
// sparse entry when it has holes), then its data.
int WriteFile(archive *out, archive_entry *entry) {
  const char *path = archive_entry_sourcepath(entry);
  int fd = ::open(path != nullptr ? path : archive_entry_pathname(entry), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(nullptr, archive_entry_pathname(entry));
  const off_t size = archive_entry_size(entry);
  const auto regions = DataRegions(fd, size);
  archive_entry_sparse_clear(entry);
  if (!(regions.size() == 1 && regions[0].first == 0 && regions[0].second == size)) {
    for (const auto &[offset, length] : regions) archive_entry_sparse_add_entry(entry, offset, length);
  }
  int result = 0;
  if (archive_write_header(out, entry) != ARCHIVE_OK) result = Fail(out, "write header");
  // The writer takes the whole length, holes as zeros, and leaves out what
  // its map calls holes.
  static char buf[1 << 16];
  static const char zeros[1 << 16] = {};
  off_t at = 0;
  auto feed = [&](const char *data, size_t n) {
    if (archive_write_data(out, data, n) != static_cast<la_ssize_t>(n)) result = Fail(out, "write");
    at += static_cast<off_t>(n);
  };
  for (std::size_t i = 0; result == 0 && i <= regions.size(); ++i) {
    const off_t start = i < regions.size() ? regions[i].first : size;
    while (result == 0 && at < start) feed(zeros, static_cast<size_t>(std::min<off_t>(sizeof zeros, start - at)));
    if (i == regions.size()) break;
    for (const off_t end = start + regions[i].second; result == 0 && at < end;) {
      ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, end - at)), at);
      if (n <= 0) {
        result = Fail(nullptr, "read");
        break;
      }
      feed(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

int WriteEntry(archive *out, archive_entry *entry) {
  if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0) return WriteFile(out, entry);
  if (archive_write_header(out, entry) != ARCHIVE_OK) return Fail(out, "write header");
  return ARCHIVE_OK;
}

struct Walk {
  archive *out, *disk;
  archive_entry_linkresolver *links;
  dev_t dev;  // the tree's file system: mounts below it are left out
};

// Writes `path` and, for a directory, everything below it, depth first: a
// directory's entries come right after it, as GNU tar writes them. GNU tar,
// extracting, sets a directory's times once it meets an entry outside the
// directory; an entry of it coming later would change them again.
int WriteTree(const Walk &walk, const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(nullptr, path);
  // Sockets are not archived (as GNU tar ignores them).
  if (S_ISSOCK(st.st_mode)) return 0;
  archive_entry *entry = archive_entry_new();
  archive_entry_copy_pathname(entry, path.c_str());
  // No user or group names (the reader has no lookup): owners stay
  // numeric, as --numeric-owner keeps them.
  if (archive_read_disk_entry_from_file(walk.disk, entry, -1, &st) < ARCHIVE_WARN) {
    archive_entry_free(entry);
    return Fail(walk.disk, path);
  }
  archive_entry *spare = nullptr;
  archive_entry_linkify(walk.links, &entry, &spare);
  int result = entry != nullptr ? WriteEntry(walk.out, entry) : 0;
  // A deferred hard link target (the tar strategy never defers).
  if (spare != nullptr && result == 0) result = WriteEntry(walk.out, spare);
  archive_entry_free(spare);
  archive_entry_free(entry);
  if (result != 0 || !S_ISDIR(st.st_mode) || st.st_dev != walk.dev) return result;

  DIR *dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(nullptr, path);
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string &name : names) {
    if ((result = WriteTree(walk, path + "/" + name)) != 0) break;
  }
  return result;
}

}  // namespace

int CreateArchive(const std::string &dir) {
  struct stat top {};
  if (::chdir(dir.c_str()) != 0 || ::stat(".", &top) != 0) return Fail(nullptr, dir);
  archive *out = archive_write_new();
  // The compressed stream ends where it ends: padding it to a whole block
  // of 10 KiB, libarchive's default, only makes the image larger.
  archive_write_set_bytes_in_last_block(out, 1);
  if (archive_write_add_filter_gzip(out) != ARCHIVE_OK || archive_write_set_format_pax_restricted(out) != ARCHIVE_OK ||
      archive_write_open_fd(out, STDOUT_FILENO) != ARCHIVE_OK) {
    return Fail(out, "open output");
  }
  Walk walk{out, archive_read_disk_new(), archive_entry_linkresolver_new(), top.st_dev};
  archive_entry_linkresolver_set_strategy(walk.links, archive_format(out));
  int result = WriteTree(walk, ".");
  archive_entry_linkresolver_free(walk.links);
  archive_read_free(walk.disk);
  if (archive_write_close(out) != ARCHIVE_OK && result == 0) result = Fail(out, "close");
  archive_write_free(out);
  return result;
}

}  // namespace tavik::tmpfs_tar
