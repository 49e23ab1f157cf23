#include "pkg/travel/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/manifest.h"

namespace tavik::travel {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// zstd's default level: what `zstd -3` does, the speed a move needs.
constexpr int kZstdLevel = 3;

struct ArchiveFree {
  void operator()(struct archive *a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

Error ArchiveError(struct archive *a, const std::string &what) {
  const char *text = archive_error_string(a);
  return Errorf("%s: %s", what, text != nullptr ? text : "unknown archive error");
}

Error SetUpCompression(struct archive *a, Compression compression) {
  switch (compression) {
    case Compression::kNone:
      return {};
    case Compression::kGzip:
      if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) return ArchiveError(a, "gzip");
      return {};
    case Compression::kZstd: {
      if (archive_write_add_filter_zstd(a) != ARCHIVE_OK) return ArchiveError(a, "zstd");
      std::string level = std::to_string(kZstdLevel);
      if (archive_write_set_filter_option(a, "zstd", "compression-level", level.c_str()) != ARCHIVE_OK)
        return ArchiveError(a, "zstd level");
      unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      std::string threads = std::to_string(cores);
      // A libzstd built without threads refuses the option; one thread is
      // still a correct archive.
      (void)archive_write_set_filter_option(a, "zstd", "threads", threads.c_str());
      return {};
    }
  }
  return {};
}

Error WriteEntry(struct archive *a, const std::string &name, std::int64_t size, mode_t mode, time_t mtime) {
  EntryPtr entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), mode & 0755);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_uname(entry.get(), "root");
  archive_entry_set_gname(entry.get(), "root");
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return ArchiveError(a, "write " + name);
  return {};
}

Error WriteData(struct archive *a, const void *data, std::size_t size, const std::string &name) {
  if (archive_write_data(a, data, size) != static_cast<la_ssize_t>(size)) return ArchiveError(a, "write " + name);
  return {};
}

// Copies the file `path` of the location, which the manifest says has
// `want` bytes, into the archive.
Error WriteFile(struct archive *a, const std::string &location, const shim::ManifestFile &file,
                std::vector<char> &buffer) {
  const std::string path = osutil::JoinPath(location, file.path);
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  if (st.st_size != file.size)
    return Errorf("%s has %d bytes, its manifest says %d", path, static_cast<std::int64_t>(st.st_size), file.size);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (Error err = WriteEntry(a, file.path, file.size, st.st_mode, st.st_mtim.tv_sec)) return err;
  std::int64_t left = file.size;
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::int64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) return Errorf("%s ended %d bytes early", path, left);
    if (Error err = WriteData(a, buffer.data(), static_cast<std::size_t>(n), file.path)) return err;
    left -= n;
  }
  return {};
}

}  // namespace

Result<Compression> ParseCompression(const std::string &name) {
  if (name == "zstd") return Compression::kZstd;
  if (name == "gzip") return Compression::kGzip;
  if (name == "none") return Compression::kNone;
  return Errorf("unknown compression %q (zstd, gzip or none)", name);
}

Error ExportLocation(const std::string &location, int out_fd, Compression compression) {
  const layout::Location loc(location);
  auto text = osutil::ReadFile(loc.Manifest());
  if (!text.ok()) {
    if (ErrnoOf(text.error()) == ENOENT)
      return Errorf("%s has no %s: not a complete checkpoint", location, layout::kManifestName);
    return text.error();
  }
  auto manifest = shim::manifestFromJson(*text);
  if (!manifest.ok()) return Errorf("%s: %v", loc.Manifest(), manifest.error());

  ArchivePtr a(archive_write_new());
  if (!a) return Errorf("archive_write_new failed");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "tar format");
  if (Error err = SetUpCompression(a.get(), compression)) return err;
  // Large blocks for few writes into a pipe, and no padding after the end,
  // so the stream ends where the compressed data does.
  archive_write_set_bytes_per_block(a.get(), static_cast<int>(kChunk));
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), out_fd) != ARCHIVE_OK) return ArchiveError(a.get(), "open archive");

  struct stat st {};
  time_t mtime = ::stat(loc.Manifest().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  if (Error err = WriteEntry(a.get(), layout::kManifestName, static_cast<std::int64_t>(text->size()), 0640, mtime))
    return err;
  if (Error err = WriteData(a.get(), text->data(), text->size(), layout::kManifestName)) return err;
  std::vector<char> buffer(kChunk);
  for (const shim::ManifestFile &file : manifest->files) {
    if (Error err = WriteFile(a.get(), location, file, buffer)) return err;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "finish archive");
  return {};
}

Error ImportArchive(int in_fd, LocationImporter &importer) {
  if (Error err = ReadArchiveInto(in_fd, importer)) return err;
  return importer.Commit();
}

Error ReadFileInto(int in_fd, const std::string &path, std::int64_t size, LocationImporter &importer) {
  if (Error err = importer.BeginFile(path, size, 0640)) return err;
  std::vector<char> buffer(kChunk);
  while (true) {
    ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) break;
    if (Error err = importer.Write(buffer.data(), static_cast<std::size_t>(n))) return err;
  }
  return importer.EndFile();
}

Error ReadArchiveInto(int in_fd, LocationImporter &importer) {
  ArchivePtr a(archive_read_new());
  if (!a) return Errorf("archive_read_new failed");
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in_fd, kChunk) != ARCHIVE_OK) return ArchiveError(a.get(), "open archive");

  bool first = true;
  while (true) {
    struct archive_entry *entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return ArchiveError(a.get(), "read archive");
    const char *raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    const mode_t type = archive_entry_filetype(entry);
    // Directories come with their files; any other kind (links above all)
    // has no place in a checkpoint.
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      return Errorf("archive entry %q is not a regular file", name);
    if (!archive_entry_size_is_set(entry)) return Errorf("archive entry %q has no size", name);
    const std::int64_t size = archive_entry_size(entry);

    if (first) {
      first = false;
      if (name != layout::kManifestName)
        return Errorf("the archive does not begin with %s (first entry %q)", layout::kManifestName, name);
      if (size > kManifestSizeLimit) return Errorf("%s is too large: %d bytes", layout::kManifestName, size);
      std::string text(static_cast<std::size_t>(size), '\0');
      if (archive_read_data(a.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
        return ArchiveError(a.get(), Sprintf("read %s", layout::kManifestName));
      if (Error err = importer.AddManifest(text)) return err;
      continue;
    }
    if (Error err = importer.BeginFile(name, size, archive_entry_perm(entry))) return err;
    std::int64_t done = 0;
    while (true) {
      const void *block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      rc = archive_read_data_block(a.get(), &block, &length, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return ArchiveError(a.get(), "read " + name);
      // A sparse entry would leave holes here; the export writes none.
      if (offset != done) return Errorf("archive entry %q has holes", name);
      if (Error err = importer.Write(block, length)) return err;
      done += static_cast<std::int64_t>(length);
    }
    if (Error err = importer.EndFile()) return err;
  }
  if (first) return Errorf("the archive is empty");
  return {};
}

}  // namespace tavik::travel
