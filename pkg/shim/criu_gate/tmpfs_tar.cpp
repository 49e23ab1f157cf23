// The archiver CRIU finds as "tar" on its PATH during a gated dump. CRIU
// archives every tmpfs mount of the container (/dev, /dev/shm, /run and the
// masking mounts of /proc and /sys) with GNU tar and gzip while the tasks are
// stopped: two programs per mount, most of them for nearly empty trees. This
// one program writes the same kind of archive (a gzip-compressed tar of the
// tree, numeric owners, one file system, hard links kept, holes skipped)
// for the one call CRIU makes:
//   tar --create --gzip ... --directory DIR .
// and hands every other call to the system's tar, which also extracts these
// archives on restore.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kSystemTars[] = {"/usr/bin/tar", "/bin/tar"};

[[noreturn]] void ExecSystemTar(char **argv) {
  for (const char *tar : kSystemTars) {
    argv[0] = const_cast<char *>(tar);
    ::execv(tar, argv);
  }
  std::perror("exec tar");
  ::_exit(127);
}

// The options CRIU passes; anything else is not ours to answer.
bool Known(const std::string &arg) {
  static const char *const known[] = {"--create",          "--gzip",        "--no-unquote",           "--no-wildcards",
                                      "--one-file-system", "--check-links", "--preserve-permissions", "--sparse",
                                      "--numeric-owner"};
  for (const char *k : known) {
    if (arg == k) return true;
  }
  return false;
}

int Fail(archive *a, const char *what) {
  std::fprintf(stderr, "tmpfs tar: %s: %s\n", what, a != nullptr ? archive_error_string(a) : std::strerror(errno));
  return 2;
}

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

int Archive(const std::string &dir) {
  if (::chdir(dir.c_str()) != 0) return Fail(nullptr, dir.c_str());
  archive *out = archive_write_new();
  if (archive_write_add_filter_gzip(out) != ARCHIVE_OK || archive_write_set_format_pax_restricted(out) != ARCHIVE_OK ||
      archive_write_open_fd(out, STDOUT_FILENO) != ARCHIVE_OK) {
    return Fail(out, "open output");
  }
  archive *disk = archive_read_disk_new();
  // No user or group names: owners stay numeric, as --numeric-owner keeps
  // them. One file system.
  archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_TRAVERSE_MOUNTS);
  if (archive_read_disk_open(disk, ".") != ARCHIVE_OK) return Fail(disk, "open tree");
  archive_entry_linkresolver *links = archive_entry_linkresolver_new();
  archive_entry_linkresolver_set_strategy(links, archive_format(out));
  int result = 0;
  for (;;) {
    archive_entry *entry = archive_entry_new();
    int r = archive_read_next_header2(disk, entry);
    if (r == ARCHIVE_EOF) {
      archive_entry_free(entry);
      break;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      archive_entry_free(entry);
      result = Fail(disk, "walk");
      break;
    }
    archive_read_disk_descend(disk);
    // Sockets are not archived (as GNU tar ignores them).
    if (archive_entry_filetype(entry) == AE_IFSOCK) {
      archive_entry_free(entry);
      continue;
    }
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
    archive_entry *spare = nullptr;
    archive_entry_linkify(links, &entry, &spare);
    if (entry != nullptr && (result = WriteEntry(out, entry)) != 0) break;
    if (spare != nullptr) {
      // A deferred hard link target (the tar strategy never defers).
      result = WriteEntry(out, spare);
      archive_entry_free(spare);
      if (result != 0) break;
    }
    archive_entry_free(entry);
  }
  archive_entry_linkresolver_free(links);
  archive_read_free(disk);
  if (archive_write_close(out) != ARCHIVE_OK && result == 0) result = Fail(out, "close");
  archive_write_free(out);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  bool create = false, gzip = false;
  std::string dir;
  std::vector<std::string> members;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--directory" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--create") {
      create = true;
    } else if (arg == "--gzip") {
      gzip = true;
    } else if (Known(arg)) {
    } else if (arg.rfind("-", 0) == 0) {
      ExecSystemTar(argv);
    } else {
      members.push_back(arg);
    }
  }
  if (!create || !gzip || dir.empty() || members != std::vector<std::string>{"."}) ExecSystemTar(argv);
  return Archive(dir);
}
