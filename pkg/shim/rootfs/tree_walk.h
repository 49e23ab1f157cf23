// A depth-first walk of one directory tree in name order, run on a thread of
// its own and handed to the consumer in batches, so that the two trees of an
// export are read side by side while the comparison and the tar writer run.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// One path of a tree.
struct TreeNode {
  std::string path;  // relative to the root, no leading "/": "a/b"
  struct stat st;
  // "security.capability" of the path, not following links; empty when
  // absent or unsupported. caps_errno is non-zero when reading it failed.
  std::string caps;
  int caps_errno = 0;
};

// "a/b" < "a/b/c" < "a/b-c": byte order with "/" below every other byte, the
// order in which a walk meets the paths.
int ComparePaths(const std::string &a, const std::string &b);

class TreeWalker {
 public:
  // Starts walking `root` (the root itself is not reported).
  explicit TreeWalker(std::string root);
  // Stops the walk and waits for its thread.
  ~TreeWalker();
  TreeWalker(const TreeWalker &) = delete;
  TreeWalker &operator=(const TreeWalker &) = delete;

  // The next path in walk order, nullptr at the end or after an error (see
  // error()). The pointer stays valid until the next call.
  const TreeNode *Next();
  const Error &error() const { return error_; }
  const std::string &root() const { return root_; }

 private:
  void Run();
  Error Walk();
  bool Emit(TreeNode node);
  bool Flush();

  const std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<TreeNode>> queue_;
  bool done_ = false;
  bool stop_ = false;
  Error walk_error_;  // set by the walking thread before done_

  std::vector<TreeNode> filling_;  // walking thread only
  std::vector<TreeNode> current_;  // consumer only
  std::size_t pos_ = 0;
  Error error_;
  std::thread thread_;
};

}  // namespace tavik::rootfs
