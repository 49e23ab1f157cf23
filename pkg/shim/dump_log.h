// CRIU's dump log, read after runc reported a good dump: an NPU plug-in that
// failed its end-of-dump step leaves only a marker line there.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::shim {

inline constexpr char kNpuDumpErrMarker[] = "[npu-plugin fini-dump err]";
inline constexpr std::size_t kDumpLogMaxLine = 65535;

// Fails only when location/image/work/dump.log holds the marker; a missing or
// unreadable log, or one with a line over 65535 bytes (the scan stops there),
// passes with a log line.
Error checkDumpLogForNpuError(const std::string &location);

}  // namespace tavik::shim
