// What tavikctl shows of a checkpoint location, from its manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/manifest.h"

namespace tavik::ctl {

struct CheckpointInfo {
  std::string location;
  // Empty when the location has no manifest: a checkpoint that failed or
  // was stopped before its end.
  std::optional<shim::Manifest> manifest;
  std::string digest;  // of the root file system changes
  std::int64_t image_bytes = 0;
  std::int64_t diff_bytes = 0;
};

// The checkpoint at `location`; fails when the manifest cannot be read.
Result<CheckpointInfo> ReadCheckpoint(const std::string &location);

// The checkpoints under `work_dir`, complete ones and what failed ones
// left, in path order. A checkpoint's own directories are not searched.
std::vector<CheckpointInfo> FindCheckpoints(const std::string &work_dir);

// True when `location` holds only what a checkpoint writes: the agent's
// own names, and a manifest.
bool HoldsOnlyCheckpointFiles(const std::string &location);

// The JSON object of `info` as inspect and list --json print it.
std::string CheckpointJson(const CheckpointInfo &info);

}  // namespace tavik::ctl
