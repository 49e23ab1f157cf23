// Extracting a tmpfs archive the way CRIU's restore asks GNU tar to, in this
// process: the archive comes from a checkpoint image, which may have been
// tampered with, so no entry may reach outside the directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include "pkg/shim/criu_gate/tmpfs_tar.h"

namespace tavik::tmpfs_tar {
namespace {

// What GNU tar restores as root by default (owners, permissions without the
// umask, modification times), and libarchive's refusals of "..", absolute
// names and any path through a symbolic link, for link targets as well.
// No lookup of user or group names: owners stay the numbers of the archive,
// as CRIU's archives carry no names. Extended attributes, ACLs and file
// flags stay off, as GNU tar leaves them without --xattrs or --acls.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

constexpr std::size_t kReadBlock = 1 << 16;

// Copies the data of the current entry, block by block at the offsets the
// archive gives: the holes of a sparse entry stay holes.
int CopyData(archive *in, archive *disk, const char *name) {
  for (;;) {
    const void *block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK) return Fail(in, name);
    if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK) return Fail(disk, name);
  }
}

bool IsTop(const char *name) {
  const std::string n = name != nullptr ? name : "";
  return n == "." || n == "./";
}

// The times of an entry, for utimensat; an access time the archive lacks
// becomes now, as GNU tar has it.
std::array<timespec, 2> TimesOf(archive_entry *entry) {
  timespec atime{0, UTIME_NOW};
  if (archive_entry_atime_is_set(entry) != 0) atime = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  return {atime, timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
}

// `top` receives the times of the entry for the directory itself ("./"):
// libarchive sets the times of a directory that already exists at once,
// and the entries written into it change them again.
int ExtractEntries(archive *in, archive *disk, std::optional<std::array<timespec, 2>> &top) {
  std::string last = "(archive start)";
  for (;;) {
    archive_entry *entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return 0;
    // A warning (a name that does not convert, say) leaves a usable entry,
    // as bsdtar takes it too; anything worse leaves no entry to name.
    if (r < ARCHIVE_WARN) return Fail(in, "header after " + last);
    last = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "(no name)";
    // Every warning of the disk writer (an owner or a time not set) is a
    // tree that differs from the one dumped: GNU tar fails on them too.
    if (archive_entry_filetype(entry) == AE_IFDIR && IsTop(archive_entry_pathname(entry))) top = TimesOf(entry);
    if (archive_write_header(disk, entry) != ARCHIVE_OK) return Fail(disk, last);
    if (int failed = CopyData(in, disk, last.c_str())) return failed;
    if (archive_write_finish_entry(disk) != ARCHIVE_OK) return Fail(disk, last);
  }
}

}  // namespace

int ExtractArchive(const std::string &dir) {
  // Names are relative to `dir`, as with GNU tar's --directory.
  if (::chdir(dir.c_str()) != 0) return Fail(nullptr, dir);
  const int top_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return Fail(nullptr, dir);
  archive *in = archive_read_new();
  archive_read_support_filter_gzip(in);
  // ustar, pax and GNU tar's own format, with each kind of sparse entry.
  archive_read_support_format_tar(in);
  archive_read_support_format_gnutar(in);
  archive *disk = archive_write_disk_new();
  archive_write_disk_set_options(disk, kExtractFlags);
  int result = 0;
  std::optional<std::array<timespec, 2>> top;
  if (archive_read_open_fd(in, STDIN_FILENO, kReadBlock) != ARCHIVE_OK) {
    result = Fail(in, "open archive");
  } else {
    result = ExtractEntries(in, disk, top);
  }
  // Closing sets the modes and times of the directories, kept until now so
  // that writing their entries did not change them again.
  if (archive_write_close(disk) != ARCHIVE_OK && result == 0) result = Fail(disk, "directory attributes");
  archive_write_free(disk);
  archive_read_free(in);
  if (result == 0 && top && ::futimens(top_fd, top->data()) != 0) result = Fail(nullptr, ".");
  ::close(top_fd);
  return result;
}

}  // namespace tavik::tmpfs_tar
