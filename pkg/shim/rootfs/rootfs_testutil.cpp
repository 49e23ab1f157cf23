/*
 * Test helpers for changeset tars and file trees. ReadTar parses an archive with libarchive into
 * TarEntry records. RawTar writes ustar bytes by hand, with pax records for long names, so tests
 * can set each header field themselves. ReadTree walks a directory into FileInfo records keyed by
 * relative path, and CompareTrees reports how two such maps differ.
 */
#include "pkg/shim/rootfs/rootfs_testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/containerd_fixture.h"

namespace tavik::rootfs::testutil {

std::string Describe(const TarEntry &e) {
  std::string x;
  // Extended attributes are shown by name and byte length only.
  for (const auto &[k, v] : e.xattrs) x += " " + k + "(" + std::to_string(v.size()) + "B)";
  return Sprintf("%q type=%s mode=%o uid=%d gid=%d size=%d mtime=%d link=%q dev=%d,%d%s content=%d bytes", e.name,
                 std::string(1, e.type), e.mode, e.uid, e.gid, e.size, e.mtime, e.linkname, e.devmajor, e.devminor, x,
                 e.content.size());
}

Result<std::vector<TarEntry>> ReadTar(const std::string &path) {
  archive *a = archive_read_new();
  struct Free {
    archive *a;
    ~Free() { archive_read_free(a); }
  } free_archive{a};
  archive_read_support_format_tar(a);
  // The empty format lets a zero-length file read as no entries instead of an error.
  archive_read_support_format_empty(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    return Errorf("open %s: %s", path, archive_error_string(a));
  }
  std::vector<TarEntry> out;
  for (;;) {
    archive_entry *e;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are accepted; only codes below ARCHIVE_WARN fail.
    if (rc < ARCHIVE_WARN) return Errorf("read %s: %s", path, archive_error_string(a));
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.mode = archive_entry_perm(e);
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.size = archive_entry_size(e);
    t.mtime = archive_entry_mtime(e);
    // A hard link is typed '1' before its file type is looked at.
    if (archive_entry_hardlink(e)) {
      t.type = '1';
      t.linkname = archive_entry_hardlink(e);
    } else {
      switch (archive_entry_filetype(e)) {
        case AE_IFLNK:
          t.type = '2';
          t.linkname = archive_entry_symlink(e);
          break;
        case AE_IFCHR:
          t.type = '3';
          break;
        case AE_IFBLK:
          t.type = '4';
          break;
        case AE_IFDIR:
          t.type = '5';
          break;
        case AE_IFIFO:
          t.type = '6';
          break;
        default:
          t.type = '0';
      }
    }
    if (t.type == '3' || t.type == '4') {
      t.devmajor = archive_entry_rdevmajor(e);
      t.devminor = archive_entry_rdevminor(e);
    }
    archive_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
      t.xattrs[name] = std::string(static_cast<const char *>(value), size);
    }
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.content.append(buf, static_cast<std::size_t>(n));
    if (n < 0) return Errorf("read %s: %s", path, archive_error_string(a));
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Writes value in octal, padded with leading zeros to width-1 digits, and leaves the last byte as
// the caller zeroed it: mode 0755 in an 8-byte field becomes "0000755" and a NUL.
void Octal(char *field, std::size_t width, std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  while (digits.size() < width - 1) digits.insert(digits.begin(), '0');
  std::memcpy(field, digits.data(), std::min(digits.size(), width - 1));
}

std::string PaxRecord(const std::string &key, const std::string &value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace

void RawTar::Header(const std::string &name, char type, std::int64_t size, const std::string &linkname, unsigned mode) {
  char h[512] = {};
  // Name and link are cut at 100 bytes; Add carries longer ones in pax records. Owner, group and
  // mtime are fixed.
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  Octal(h + 100, 8, mode);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, static_cast<std::uint64_t>(size));
  Octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, linkname.data(), std::min<std::size_t>(linkname.size(), 100));
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is summed with its own field as eight spaces. It is then written as six octal
  // digits and a NUL, leaving the eighth byte a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = Sprintf("%06o", sum);
  std::memcpy(h + 148, chk.c_str(), 7);
  data_.append(h, 512);
}

void RawTar::Add(const std::string &name, char type, const std::string &content, const std::string &linkname,
                 unsigned mode, std::map<std::string, std::string> pax) {
  if (name.size() > 100) pax["path"] = name;
  if (linkname.size() > 100) pax["linkpath"] = linkname;
  // The pax header goes before its entry, with records in key order because the map is sorted.
  if (!pax.empty()) {
    std::string records;
    for (const auto &[k, v] : pax) records += PaxRecord(k, v);
    Header("PaxHeader", 'x', static_cast<std::int64_t>(records.size()), "", 0644);
    data_ += records;
    data_.append((512 - records.size() % 512) % 512, '\0');
  }
  Header(name, type, static_cast<std::int64_t>(content.size()), linkname, mode);
  data_ += content;
  // Pads to a 512-byte boundary: 3 bytes of content get 509 zero bytes, and 512 get none.
  data_.append((512 - content.size() % 512) % 512, '\0');
}

// Two zero blocks end the archive; data_ is not changed, so entries can still be added and Finish
// called again.
std::string RawTar::Finish() const { return data_ + std::string(1024, '\0'); }

Result<std::map<std::string, FileInfo>> ReadTree(const std::string &root) {
  std::map<std::string, FileInfo> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st;
    // lstat records symbolic links as links rather than following them.
    if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
    FileInfo f;
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    switch (st.st_mode & S_IFMT) {
      case S_IFREG: {
        f.type = 'f';
        f.size = st.st_size;
        std::ifstream in(path, std::ios::binary);
        f.content.assign(std::istreambuf_iterator<char>(in), {});
        break;
      }
      case S_IFDIR:
        f.type = 'd';
        break;
      case S_IFLNK: {
        f.type = 'l';
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        // Link targets longer than 4096 bytes are cut; a failed readlink leaves the content empty.
        if (n > 0) f.content.assign(buf, static_cast<std::size_t>(n));
        break;
      }
      case S_IFCHR:
        f.type = 'c';
        f.rdev = st.st_rdev;
        break;
      case S_IFBLK:
        f.type = 'b';
        f.rdev = st.st_rdev;
        break;
      case S_IFIFO:
        f.type = 'p';
        break;
      default:
        f.type = 's';
    }
    char caps[256];
    // Read without following links; when absent or failing, caps stays empty.
    ssize_t n = ::lgetxattr(path.c_str(), "security.capability", caps, sizeof caps);
    if (n > 0) f.caps.assign(caps, static_cast<std::size_t>(n));
    // Keys drop root and one slash: root "/t" and "/t/etc/hello" give "etc/hello".
    out[path.substr(root.size() + 1)] = f;
  }
  if (ec) return Errorf("walk %s: %s", root, ec.message());
  return out;
}

// An empty result means the trees match. Lines list missing and differing paths in want's order,
// then unexpected ones, and show cuts content to 40 characters.
std::string CompareTrees(const std::map<std::string, FileInfo> &want, const std::map<std::string, FileInfo> &got) {
  std::string diff;
  auto show = [](const FileInfo &f) {
    return Sprintf("type=%s mode=%o uid=%d gid=%d size=%d rdev=%d caps=%d content=%q", std::string(1, f.type), f.mode,
                   f.uid, f.gid, f.size, f.rdev, f.caps.size(), f.content.substr(0, 40));
  };
  for (const auto &[path, f] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      diff += "missing " + path + "\n";
    } else if (!(it->second == f)) {
      diff += "differs " + path + ": want " + show(f) + ", got " + show(it->second) + "\n";
    }
  }
  for (const auto &[path, f] : got) {
    if (!want.count(path)) diff += "unexpected " + path + "\n";
  }
  return diff;
}

Error WriteString(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  // Checked after close, so a failed final flush counts too.
  if (!out) return Errorf("write %s failed", path);
  return {};
}

Error Shell(const std::string &script, double timeout_s) {
  // -e stops at the first failing command and -u fails on an unset variable. A failure reports
  // stderr, then stdout.
  tavik::testing::CommandResult r =
      tavik::testing::RunCommand({"sh", "-euc", script}, tavik::testing::WithTimeout(timeout_s));
  if (r.status != 0 || r.timed_out) return Errorf("sh: status %d: %s%s", r.status, r.err, r.out);
  return {};
}

}  // namespace tavik::rootfs::testutil
