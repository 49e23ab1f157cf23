// CRIU's dump log, read after runc reported a good dump: an NPU plug-in that
// failed its end-of-dump step leaves only a marker line there.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::shim {

inline constexpr char kNpuDumpErrMarker[] = "[npu-plugin fini-dump err]";
inline constexpr std::size_t kDumpLogMaxLine = 65535;

// Fails only when location/image/work/dump.log holds the marker, wherever it
// is: a line longer than 65535 bytes is scanned piece by piece rather than
// ending the scan, so a long line cannot hide a later marker. A missing or
// unreadable log passes with a log line.
Error checkDumpLogForNpuError(const std::string &location);

// The first line of CRIU's log at `log_path` that reports an error, from
// "Error (" on; empty when there is none or the log cannot be read.
std::string firstCriuError(const std::string &log_path);

// `err` (a failed runc dump or restore) with CRIU's first error line added
// as its last line, where the cause of the failure is told; `err` itself
// when the log names none.
Error withCriuCause(const Error &err, const std::string &log_path);

}  // namespace tavik::shim
