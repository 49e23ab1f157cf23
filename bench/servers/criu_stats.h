// CRIU's own account of a dump or a restore: the stats-dump and
// stats-restore files it leaves in its work directory (one protobuf entry
// after the image magics), decoded without CRIU's tools.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace tavik::bench {

struct DumpStats {
  double freezing_ms = 0, frozen_ms = 0, memdump_ms = 0, memwrite_ms = 0;
  std::uint64_t pages_scanned = 0, pages_written = 0, pages_lazy = 0;
};

struct RestoreStats {
  double forking_ms = 0, restore_ms = 0;
  std::uint64_t pages_restored = 0;
};

// work_dir/stats-dump and work_dir/stats-restore.
Result<DumpStats> ReadDumpStats(const std::string &work_dir);
Result<RestoreStats> ReadRestoreStats(const std::string &work_dir);

}  // namespace tavik::bench
