// The small files written around a restore: the restore marker inside the
// container's root file system, the bundle's runtime log and its excerpt.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

inline constexpr char kRestoredFlagEnv[] = "TAVIK_SNAPSHOT_RESTORED_FLAG";
inline constexpr char kRestoredFlagPath[] = "/root/.tavikflag";
inline constexpr std::size_t kRuntimeLogExcerptLimit = 4096;

// When the spec's TAVIK_SNAPSHOT_RESTORED_FLAG is "true" in any case, makes
// sure rootfs/root/.tavikflag exists and is owned by 0:0. The path is resolved
// inside `rootfs` as if it were "/": symbolic links, absolute ones included,
// never lead out of it.
Error createFlagFile(const Spec &spec, const std::string &rootfs);

// Creates bundle/log.json (empty, 0666) only when it does not exist.
Error prepareLogfile(const std::string &bundle);

// The first 4096 bytes of `path`, trimmed; empty when nothing can be read.
std::string readRuntimeLog(const std::string &path);

}  // namespace tavik::shim
