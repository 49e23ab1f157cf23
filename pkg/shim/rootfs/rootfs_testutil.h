// Helpers for the rootfs tests: reading a tar into comparable entries,
// writing hand-made (also hostile) tars, and describing a directory tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::rootfs::testutil {

struct TarEntry {
  std::string name;
  char type = '0';  // tar type flag: '0' file, '1' hard link, '2' symlink, '3' char, '4' block, '5' dir, '6' fifo
  unsigned mode = 0;
  std::int64_t uid = 0, gid = 0, size = 0, mtime = 0;
  std::string linkname;
  unsigned devmajor = 0, devminor = 0;
  std::map<std::string, std::string> xattrs;
  std::string content;

  bool operator==(const TarEntry &) const = default;
};

std::string Describe(const TarEntry &e);

Result<std::vector<TarEntry>> ReadTar(const std::string &path);

// A tar written field by field, so that tests can make entries no honest
// writer would.
class RawTar {
 public:
  // A pax extended header with `pax` records precedes the entry when given;
  // names longer than 100 bytes get a "path" record.
  void Add(const std::string &name, char type, const std::string &content = "", const std::string &linkname = "",
           unsigned mode = 0644, std::map<std::string, std::string> pax = {});
  // The stream with its end-of-archive marker.
  std::string Finish() const;

 private:
  void Header(const std::string &name, char type, std::int64_t size, const std::string &linkname, unsigned mode);
  std::string data_;
};

// One path of a tree as the comparison sees it.
struct FileInfo {
  char type = 0;  // 'f' 'd' 'l' 'c' 'b' 'p' 's'
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  std::int64_t size = 0;
  std::string content;  // file contents or link target
  std::string caps;     // security.capability
  std::uint64_t rdev = 0;
  bool operator==(const FileInfo &) const = default;
};

// Every path below `root` (relative), sockets included.
Result<std::map<std::string, FileInfo>> ReadTree(const std::string &root);

// The differences of two trees in readable lines, empty when equal.
std::string CompareTrees(const std::map<std::string, FileInfo> &want, const std::map<std::string, FileInfo> &got);

Error WriteString(const std::string &path, const std::string &data);

// Runs `script` with sh -eu; fails with its standard error.
Error Shell(const std::string &script, double timeout_s = 60);

}  // namespace tavik::rootfs::testutil
