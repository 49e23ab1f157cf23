/*
 * Keeps one process-wide sink in an atomic and passes each message to it as a NUL-terminated copy,
 * along with the caller's file and line.
 */
#include "pkg/shim/rootfs/log.h"

#include <atomic>
#include <string>

namespace tavik::rootfs {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink); }

void LogWrite(const std::source_location &where, std::string_view message) {
  LogSink sink = g_sink.load();
  if (sink == nullptr) return;
  std::string text(message);
  sink(where.file_name(), where.line(), text.c_str());
}

}  // namespace tavik::rootfs
