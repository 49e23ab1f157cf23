/*
 * Streams a checkpoint location into a tar archive and back. Export reads the manifest, writes its
 * text as the first entry, then copies each file it lists after matching that file's size, with
 * libarchive writing through its gzip filter, through ZstdWrite into a ZstdWriter, or straight to
 * the descriptor. Import reads the first bytes to choose between ZstdReader and plain reads, lets
 * libarchive undo gzip, and hands the manifest and then each regular entry to a LocationImporter.
 * Each copy loop checks InterruptError, so a pending interrupt ends the copy with that error.
 */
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
#include "pkg/travel/interrupt.h"
#include "pkg/travel/zstd_stream.h"

namespace tavik::travel {
namespace {

// One mebibyte (1 << 20 = 1048576 bytes): the size of each read buffer and of libarchive's output
// blocks.
constexpr std::size_t kChunk = 1 << 20;
// zstd's default level: what `zstd -3` does, the speed a move needs.
constexpr int kZstdLevel = 3;

// Deleters for unique_ptr, so every early return frees the archive or entry.
struct ArchiveFree {
  void operator()(struct archive *a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// Uses libarchive's last message for `a`, with a fixed text when it has none.
Error ArchiveError(struct archive *a, const std::string &what) {
  const char *text = archive_error_string(a);
  return Errorf("%s: %s", what, text != nullptr ? text : "unknown archive error");
}

// gzip through libarchive; zstd through ZstdWriter, which spreads the
// compression over every core while this thread reads the files.
Error SetUpCompression(struct archive *a, Compression compression) {
  // Only gzip adds a filter here; kZstd and kNone do nothing, because zstd is applied by the write
  // callback that ExportLocation opens.
  if (compression == Compression::kGzip && archive_write_add_filter_gzip(a) != ARCHIVE_OK)
    return ArchiveError(a, "gzip");
  return {};
}

// Write callback for archive_write_open2: each finished block goes to the ZstdWriter in `data`. On
// failure, the writer's errno (or EIO when it has none) and its message are set on the archive for
// ArchiveError to report.
la_ssize_t ZstdWrite(struct archive *a, void *data, const void *buffer, size_t length) {
  if (Error err = static_cast<ZstdWriter *>(data)->Write(buffer, length)) {
    archive_set_error(a, ErrnoOf(err) != 0 ? ErrnoOf(err) : EIO, "%s", err.message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// Every entry is a regular file owned by root (uid and gid 0), whatever the source's owner.
// Permissions are masked with 0755, so 0640 stays 0640 and 0777 becomes 0755. The mtime keeps
// whole seconds only.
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
  // A short count is a failure too.
  if (archive_write_data(a, data, size) != static_cast<la_ssize_t>(size)) return ArchiveError(a, "write " + name);
  return {};
}

// Copies the file `path` of the location, which the manifest says has
// `want` bytes, into the archive.
Error WriteFile(struct archive *a, const std::string &location, const shim::ManifestFile &file,
                std::vector<char> &buffer) {
  const std::string path = osutil::JoinPath(location, file.path);
  // O_NOFOLLOW makes open fail on a symbolic link at the last component rather than copy its
  // target.
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  if (st.st_size != file.size)
    return Errorf("%s has %d bytes, its manifest says %d", path, static_cast<std::int64_t>(st.st_size), file.size);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The header carries the manifest's size, so the loop must deliver exactly that many bytes. It
  // never reads past `left`, so growth after the fstat is not copied, and an early end of file is
  // an error.
  if (Error err = WriteEntry(a, file.path, file.size, st.st_mode, st.st_mtim.tv_sec)) return err;
  std::int64_t left = file.size;
  while (left > 0) {
    if (Error err = InterruptError()) return err;
    ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::int64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) return Errorf("%s ended %d bytes early", path, left);
    if (Error err = WriteData(a, buffer.data(), static_cast<std::size_t>(n), file.path)) return err;
    left -= n;
  }
  return {};
}

// What the archive reader reads: zstd's output from its thread, or the
// descriptor itself after the bytes already looked at.
struct InputSource {
  int fd;
  // Bytes read while detecting the compression; handed to libarchive once, before any read of
  // `fd`.
  std::string prefix;
  std::unique_ptr<ZstdReader> zstd;
  std::vector<char> buffer;
  // The cause of a failure, kept so callers return it instead of libarchive's copy of its message.
  Error error;
};

// Read callback for archive_read_open. With a ZstdReader it returns that reader's next piece;
// otherwise it returns the prefix first and then up to kChunk bytes per read. A read that returns
// 0 passes 0 on, which libarchive takes as end of input.
la_ssize_t SourceRead(struct archive *a, void *data, const void **block) {
  auto *source = static_cast<InputSource *>(data);
  if (source->zstd) {
    auto piece = source->zstd->Next();
    if (!piece.ok()) {
      source->error = piece.error();
      archive_set_error(a, EIO, "%s", piece.error().message().c_str());
      return -1;
    }
    *block = (*piece)->data();
    return static_cast<la_ssize_t>((*piece)->size());
  }
  if (!source->prefix.empty()) {
    // Copied into `buffer` because the block must stay valid after `prefix` is cleared.
    source->buffer.assign(source->prefix.begin(), source->prefix.end());
    source->prefix.clear();
    *block = source->buffer.data();
    return static_cast<la_ssize_t>(source->buffer.size());
  }
  source->buffer.resize(kChunk);
  while (true) {
    ssize_t n = ::read(source->fd, source->buffer.data(), source->buffer.size());
    // EINTR is retried unless an interrupt is pending; that interrupt then becomes the error.
    if (n < 0 && errno == EINTR && !InterruptError()) continue;
    if (n < 0) {
      source->error = InterruptError() ? InterruptError() : SysError("read", "archive");
      archive_set_error(a, EIO, "%s", source->error.message().c_str());
      return -1;
    }
    *block = source->buffer.data();
    return n;
  }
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
    // A missing manifest is reported as an incomplete checkpoint; any other read error passes
    // through unchanged.
    if (ErrnoOf(text.error()) == ENOENT)
      return Errorf("%s has no %s: not a complete checkpoint", location, layout::kManifestName);
    return text.error();
  }
  auto manifest = shim::ManifestFromJson(*text);
  if (!manifest.ok()) return Errorf("%s: %v", loc.Manifest(), manifest.error());

  ArchivePtr a(archive_write_new());
  if (!a) return Errorf("archive_write_new failed");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "tar format");
  if (Error err = SetUpCompression(a.get(), compression)) return err;
  // Large blocks for few writes into a pipe, and no padding after the end,
  // so the stream ends where the compressed data does.
  archive_write_set_bytes_per_block(a.get(), static_cast<int>(kChunk));
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::unique_ptr<ZstdWriter> zstd;
  if (compression == Compression::kZstd) {
    // libarchive's blocks go through ZstdWrite into this writer, which writes the compressed
    // stream to out_fd.
    zstd = std::make_unique<ZstdWriter>(out_fd, kZstdLevel);
    if (archive_write_open2(a.get(), zstd.get(), nullptr, ZstdWrite, nullptr, nullptr) != ARCHIVE_OK)
      return ArchiveError(a.get(), "open archive");
  } else if (archive_write_open_fd(a.get(), out_fd) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "open archive");
  }

  struct stat st {};
  time_t mtime = ::stat(loc.Manifest().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  // The entry holds the text that was already read and parsed, so the archived manifest and the
  // list of copied files come from the same read.
  if (Error err = WriteEntry(a.get(), layout::kManifestName, static_cast<std::int64_t>(text->size()), 0640, mtime))
    return err;
  if (Error err = WriteData(a.get(), text->data(), text->size(), layout::kManifestName)) return err;
  std::vector<char> buffer(kChunk);
  // Only listed files are copied; anything else in the location stays out.
  for (const shim::ManifestFile &file : manifest->files) {
    if (Error err = WriteFile(a.get(), location, file, buffer)) return err;
  }
  // Closing flushes libarchive's last block into the ZstdWriter, so it has to come before Finish.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "finish archive");
  if (zstd) return zstd->Finish();
  return {};
}

Error ImportArchive(int in_fd, LocationImporter &importer) {
  if (Error err = ReadArchiveInto(in_fd, importer)) return err;
  return importer.Commit();
}

// Copies until read returns 0, not until `size` bytes; `size` and the fixed mode 0640 only go to
// BeginFile.
Error ReadFileInto(int in_fd, const std::string &path, std::int64_t size, LocationImporter &importer) {
  if (Error err = importer.BeginFile(path, size, 0640)) return err;
  std::vector<char> buffer(kChunk);
  while (true) {
    if (Error err = InterruptError()) return err;
    ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) break;
    if (Error err = importer.Write(buffer.data(), static_cast<std::size_t>(n))) return err;
  }
  return importer.EndFile();
}

Error ReadArchiveInto(int in_fd, LocationImporter &importer) {
  // The first bytes say how it is compressed; zstd is decompressed on a
  // thread of its own, so this one only checks and writes.
  InputSource source{in_fd, std::string(64, '\0'), nullptr, {}, {}};
  std::size_t have = 0;
  while (have < source.prefix.size()) {
    ssize_t n = ::read(in_fd, source.prefix.data() + have, source.prefix.size() - have);
    if (n < 0 && errno == EINTR && !InterruptError()) continue;
    if (n < 0) return InterruptError() ? InterruptError() : SysError("read", "archive");
    // End of input stops early, so a 10-byte input leaves a 10-byte prefix.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  source.prefix.resize(have);
  if (LooksLikeZstd(source.prefix.data(), source.prefix.size())) {
    source.zstd = std::make_unique<ZstdReader>(in_fd, std::move(source.prefix));
    // A moved-from string's contents are unspecified; clearing it keeps SourceRead from handing
    // them out as data.
    source.prefix.clear();
  }
  ArchivePtr a(archive_read_new());
  if (!a) return Errorf("archive_read_new failed");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // `source` is declared before `a`, so it outlives every callback libarchive makes.
  if (archive_read_open(a.get(), &source, nullptr, SourceRead, nullptr) != ARCHIVE_OK) {
    if (source.error) return source.error;
    return ArchiveError(a.get(), "open archive");
  }

  bool first = true;
  while (true) {
    struct archive_entry *entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      // A pending interrupt is reported first, then the source's own error, and only then
      // libarchive's message.
      if (Error err = InterruptError()) return err;
      if (source.error) return source.error;
      return ArchiveError(a.get(), "read archive");
    }
    const char *raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    // A leading "./" is dropped, so "./image/x" is checked as "image/x".
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    const mode_t type = archive_entry_filetype(entry);
    // Directories come with their files; any other kind (links above all)
    // has no place in a checkpoint.
    if (type == AE_IFDIR) continue;
    // A hard link entry has the regular-file type, so it is caught by its link name.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      return Errorf("archive entry %q is not a regular file", name);
    if (!archive_entry_size_is_set(entry)) return Errorf("archive entry %q has no size", name);
    const std::int64_t size = archive_entry_size(entry);

    // The first non-directory entry must be the manifest; its size is checked against
    // kManifestSizeLimit before the string is allocated.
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
      if (rc != ARCHIVE_OK) {
        if (Error err = InterruptError()) return err;
        if (source.error) return Errorf("read %s: %v", name, source.error);
        return ArchiveError(a.get(), "read " + name);
      }
      // A sparse entry would leave holes here; the export writes none.
      if (offset != done) return Errorf("archive entry %q has holes", name);
      if (Error err = importer.Write(block, length)) return err;
      done += static_cast<std::int64_t>(length);
    }
    if (Error err = importer.EndFile()) return err;
  }
  // If `first` is still set, there was no file entry at all, not even a manifest.
  if (first) return Errorf("the archive is empty");
  return {};
}

}  // namespace tavik::travel
