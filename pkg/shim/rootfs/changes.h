// The changes between a lower and an upper directory tree, found by walking
// both side by side in path order.
#pragma once

#include <functional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/shim/rootfs/deadline.h"
#include "pkg/shim/rootfs/tree_walk.h"

namespace tavik::rootfs {

enum class ChangeKind {
  kUnmodified,  // only for unchanged non-directories with several hard links
  kAdd,
  kModify,
  kDelete,
};

// Receives each change in walk order: the upper tree's node for every kind
// but kDelete, which gets the lower tree's node.
using ChangeFunc = std::function<Error(ChangeKind, const TreeNode &)>;

// Stops with ErrDeadlinePassed as the cause once `deadline` has passed.
Error Changes(const std::string &lower_root, const std::string &upper_root, const ChangeFunc &change,
              Deadline deadline = {});

// Whether a path present in both trees is unchanged, by the comparison rules
// in their order (identity, status, capabilities, times, then contents only
// where both times lack a sub-second part).
Result<bool> SameFile(const std::string &lower_root, const TreeNode &lower, const std::string &upper_root,
                      const TreeNode &upper, Deadline deadline = {});

}  // namespace tavik::rootfs
