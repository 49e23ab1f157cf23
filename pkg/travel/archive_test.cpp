// The archive of a location: what goes in comes out byte for byte, and an
// archive that was damaged, tampered with or built to escape is refused with
// the file it concerns named and nothing left behind, inside the target's
// directory or outside it.
#include "pkg/travel/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/sha256.h"
#include "tests/support/temp_dir.h"

namespace tavik::travel {
namespace {

namespace fs = std::filesystem;

// Whatever Sha256::Finish returns for `data`; the manifest stores it for each file.
std::string Digest(const std::string &data) {
  Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.Finish();
}

// A small checkpoint's files and its manifest's text.
struct Checkpoint {
  // A tiny file, one of 300003 bytes, one in a nested directory, and one of zero bytes. The order
  // matters, because the failure cases below change files by position.
  std::vector<std::pair<std::string, std::string>> files = {
      {"container.id", "counter"},
      {"image/pages-1.img", std::string(300000, 'p') + "end"},
      {"image/work/dump.log", "dump ok\n"},
      {"rootfs-diff.tar", std::string(2048, '\0')},
  };
  // Lists each file with its size and digest, in this order, with total_bytes as their sum: 7 +
  // 300003 + 8 + 2048 = 302066.
  std::string Manifest() const {
    shim::Manifest m;
    m.container_id = "counter";
    for (const auto &[path, data] : files) {
      m.files.push_back({path, static_cast<std::int64_t>(data.size()), Digest(data)});
      m.total_bytes += static_cast<std::int64_t>(data.size());
    }
    return shim::ManifestToJson(m);
  }
};

Error WriteLocation(const std::string &dir, const Checkpoint &c) {
  for (const auto &[path, data] : c.files) {
    std::string full = dir + "/" + path;
    if (Error err = osutil::MkdirAll(full.substr(0, full.rfind('/')), 0750)) return err;
    if (Error err = osutil::WriteFile(full, data, 0640)) return err;
  }
  return osutil::WriteFile(dir + "/manifest.json", c.Manifest(), 0640);
}

// One tar entry as WriteTar writes it: a symbolic link when `type` is AE_IFLNK, and a hard link
// when a regular entry has a `link`.
struct Entry {
  Entry(std::string n, std::string d, mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  mode_t type;
  std::string link;  // for links
};

// Writes a tar of `entries` to `path`, zstd-compressed when asked.
void WriteTar(const std::string &path, const std::vector<Entry> &entries, bool zstd = false) {
  // Uses libarchive directly rather than ExportLocation, so tests can build archives the exporter
  // never writes.
  struct archive *a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (zstd) archive_write_add_filter_zstd(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry &e : entries) {
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    // Links carry no data, so their size is 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.data.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<Entry> Entries(const Checkpoint &c) {
  // Manifest first, then the files in Checkpoint order, so e[1] is container.id and e[2] is
  // image/pages-1.img.
  std::vector<Entry> entries{{"manifest.json", c.Manifest()}};
  for (const auto &[path, data] : c.files) entries.push_back({path, data});
  return entries;
}

// Opens the archive and imports it, with commit, into `location`.
Error Import(const std::string &archive, const std::string &location) {
  osutil::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", archive);
  LocationImporter importer(location);
  return ImportArchive(fd.get(), importer);
}

std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec` given, a missing directory yields an empty list rather than an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  // Sorted, so comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ArchiveTest, RoundTripKeepsEveryFileForEachCompression) {
  testing::TempDir dir;
  Checkpoint c;
  ASSERT_FALSE(WriteLocation(dir.path() + "/from", c));
  // The agent's log and a stray manifest draft are not part of a checkpoint.
  ASSERT_FALSE(osutil::WriteFile(dir.path() + "/from/tavik-agent.log", "log", 0640));
  // Each compression writes its own archive and imports into its own target.
  for (const char *name : {"zstd", "gzip", "none"}) {
    SCOPED_TRACE(name);
    auto compression = ParseCompression(name);
    ASSERT_TRUE(compression.ok());
    const std::string archive = dir.path() + "/a." + name;
    {
      osutil::UniqueFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_FALSE(ExportLocation(dir.path() + "/from", out.get(), *compression));
    }
    // The manifest comes first, so a reader can check what follows.
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    ASSERT_EQ(archive_read_open_filename(a, archive.c_str(), 65536), ARCHIVE_OK);
    struct archive_entry *first = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &first), ARCHIVE_OK);
    EXPECT_STREQ(archive_entry_pathname(first), "manifest.json");
    archive_read_free(a);

    const std::string to = dir.path() + "/to-" + name;
    ASSERT_FALSE(Import(archive, to));
    // Every listed file and the manifest must come back byte for byte; the unlisted log must not.
    for (const auto &[path, data] : c.files) EXPECT_EQ(*osutil::ReadFile(to + "/" + path), data) << path;
    EXPECT_EQ(*osutil::ReadFile(to + "/manifest.json"), c.Manifest());
    EXPECT_FALSE(fs::exists(to + "/tavik-agent.log"));
  }
  EXPECT_FALSE(ParseCompression("lz4").ok());
}

TEST(ArchiveTest, ExportRefusesLocationChangedSinceItsManifest) {
  testing::TempDir dir;
  Checkpoint c;
  ASSERT_FALSE(WriteLocation(dir.path(), c));
  // Five bytes where the manifest says 300003, so export must fail and name that file.
  ASSERT_FALSE(osutil::WriteFile(dir.path() + "/image/pages-1.img", "short", 0640));
  osutil::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Error err = ExportLocation(dir.path(), out.get(), Compression::kNone);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("image/pages-1.img"), std::string::npos) << err.message();

  // With the manifest removed, the location is no longer a checkpoint and export fails.
  ASSERT_FALSE(osutil::WriteFile(dir.path() + "/manifest.json", "", 0640));
  ::unlink((dir.path() + "/manifest.json").c_str());
  EXPECT_TRUE(ExportLocation(dir.path(), out.get(), Compression::kNone));
}

// Each row is an archive that must be refused; `named` must appear in the
// error, so the operator learns which file is at fault.
TEST(ArchiveTest, RefusesDamagedTamperedOrEscapingArchivesLeavingNothing) {
  Checkpoint c;
  // Starts from the well-formed entries and applies one change.
  auto with = [&](auto change) {
    std::vector<Entry> entries = Entries(c);
    change(entries);
    return entries;
  };
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::string named;
  };
  std::vector<Case> cases = {
      {"one byte of a file changed", with([](std::vector<Entry> &e) { e[2].data[1000] ^= 1; }),
       "image/pages-1.img differs: sha256:"},
      {"a file longer than its manifest says", with([](std::vector<Entry> &e) { e[1].data += "x"; }),
       "container.id differs: 8 bytes, manifest says 7"},
      {"a file missing", with([](std::vector<Entry> &e) { e.pop_back(); }),
       "missing from the checkpoint: [rootfs-diff.tar]"},
      {"a file twice", with([](std::vector<Entry> &e) { e.push_back(e[1]); }), "container.id appears twice"},
      {"no manifest first", with([](std::vector<Entry> &e) { std::swap(e[0], e[1]); }),
       "does not begin with manifest.json"},
      {"a name that climbs out", with([](std::vector<Entry> &e) {
         e.push_back({"../escaped", "x"});
       }),
       "\"../escaped\" is not in the manifest"},
      {"an absolute name", with([](std::vector<Entry> &e) {
         e.push_back({"/tmp/escaped-abs", "x"});
       }),
       "is not in the manifest"},
      {"a symbolic link in a listed name", with([](std::vector<Entry> &e) {
         // Entry 1 keeps its listed name but becomes a symbolic link.
         e[1] = {"container.id", "", AE_IFLNK, "/etc/passwd"};
       }),
       "\"container.id\" is not a regular file"},
      {"a hard link in a listed name", with([](std::vector<Entry> &e) {
         // A hard link under a listed name; WriteTar gives it size 0 and no data.
         e[1] = {"container.id", "", AE_IFREG, "/etc/shadow"};
       }),
       "\"container.id\" is not a regular file"},
  };
  // A manifest that names a file outside its location.
  {
    std::string evil = c.Manifest();
    // 14 is the length of "container.id" with its quotes, so only its first occurrence is replaced
    // by a path that climbs out.
    evil.replace(evil.find("\"container.id\""), 14, "\"../container.id\"");
    std::vector<Entry> entries = Entries(c);
    entries[0].data = evil;
    cases.push_back({"a manifest naming a file outside", entries, "outside its location"});
  }

  // Each case gets a fresh directory, and the target is host/loc, so an empty listing of host
  // shows that nothing was left there.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    testing::TempDir dir;
    const std::string parent = dir.path() + "/host";
    ASSERT_FALSE(osutil::MkdirAll(parent, 0750));
    WriteTar(dir.path() + "/a.tar", k.entries);
    Error err = Import(dir.path() + "/a.tar", parent + "/loc");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(k.named), std::string::npos) << err.message();
    EXPECT_EQ(Listing(parent), std::vector<std::string>{}) << "left behind";
    EXPECT_FALSE(fs::exists(dir.path() + "/escaped"));
  }
  // An absolute entry name must not have been written at its literal path.
  EXPECT_FALSE(fs::exists("/tmp/escaped-abs"));
}

TEST(ArchiveTest, RefusesCutShortCompressedArchive) {
  testing::TempDir dir;
  Checkpoint c;
  // Compressed by libarchive's own zstd filter, so import reads a stream that ZstdWriter did not
  // make.
  WriteTar(dir.path() + "/a.tar.zst", Entries(c), true);
  auto whole = osutil::ReadFile(dir.path() + "/a.tar.zst");
  ASSERT_TRUE(whole.ok());
  // Half the compressed bytes, ending the stream partway through.
  ASSERT_FALSE(osutil::WriteFile(dir.path() + "/cut.tar.zst", whole->substr(0, whole->size() / 2), 0600));
  Error err = Import(dir.path() + "/cut.tar.zst", dir.path() + "/loc");
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir.path() + "/loc"));
  // Only the two archives may remain; the error message is shown if anything more is found.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a.tar.zst", "cut.tar.zst"})) << err.message();
}

TEST(ArchiveTest, ImportNeverReplacesAnExistingLocation) {
  testing::TempDir dir;
  Checkpoint c;
  WriteTar(dir.path() + "/a.tar", Entries(c));
  // The target exists, even though it is empty, so import must refuse it.
  ASSERT_FALSE(osutil::MkdirAll(dir.path() + "/loc", 0750));
  Error err = Import(dir.path() + "/a.tar", dir.path() + "/loc");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exists already"), std::string::npos) << err.message();
  // The existing directory is kept and nothing is added beside it.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a.tar", "loc"}));
}

}  // namespace
}  // namespace tavik::travel
