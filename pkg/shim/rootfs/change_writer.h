// Writes the changes of a tree as an OCI image layer changeset: a pax tar
// stream of added and changed paths, whiteouts for removed ones, every entry
// preceded by its parent directories and hard links kept together. A file
// with holes is written as a sparse entry (GNU sparse 1.0 in pax records,
// which containerd's applier and ours read): its holes cost nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/changes.h"
#include "pkg/shim/rootfs/deadline.h"

struct archive;

namespace tavik::rootfs {

// Receives every byte of the stream in order.
using ByteSink = std::function<Error(const void *data, std::size_t size)>;

class ChangeWriter {
 public:
  // `source` is the upper tree's root; whiteouts carry `whiteout_time`
  // (seconds since 1970). Writing stops once `deadline` has passed.
  ChangeWriter(ByteSink sink, std::string source, std::int64_t whiteout_time, Deadline deadline = {});
  ~ChangeWriter();
  ChangeWriter(const ChangeWriter &) = delete;
  ChangeWriter &operator=(const ChangeWriter &) = delete;

  Error HandleChange(ChangeKind kind, const TreeNode &node);
  // Writes the end-of-archive marker: two zero blocks, no further padding.
  Error Close();

 private:
  struct Header;
  // A data extent of a file: offset and length.
  using Extent = std::pair<std::int64_t, std::int64_t>;
  Error Open();
  Error WriteHeader(const Header &hdr);
  Error WriteChange(ChangeKind kind, const std::string &path, const struct stat &st, const std::string &caps,
                    int caps_errno);
  Error IncludeParents(const Header &hdr);
  Error CopyContent(int fd, const std::string &source, std::int64_t size, const std::vector<Extent> &data);
  Error SinkError(const char *fallback);

  ByteSink sink_;
  std::string source_;
  std::int64_t whiteout_time_;
  Deadline deadline_;
  archive *archive_ = nullptr;
  Error sink_error_;
  Error open_error_;
  // inode -> first written name; inode -> unchanged names seen before it.
  std::unordered_map<ino_t, std::string> inode_src_;
  std::unordered_map<ino_t, std::vector<std::string>> inode_refs_;
  std::unordered_set<std::string> added_dirs_;
  std::unique_ptr<char[]> copy_buf_;

  friend long WriteCallback(archive *, void *, const void *, std::size_t);
};

// Walks `lower_root` and `upper_root` and writes their changeset to `sink`,
// stopping once `deadline` has passed.
Error WriteDiff(const std::string &lower_root, const std::string &upper_root, const ByteSink &sink,
                Deadline deadline = {});

}  // namespace tavik::rootfs
