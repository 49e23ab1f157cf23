// Logging inside the containerd plug-in. The plug-in has no logger of its
// own: its lines go to a sink that the host process installs (the agent
// forwards them to its log file with the file and line that wrote them).
#pragma once

#include <source_location>
#include <string_view>

#include "pkg/errors/format.h"
#include "pkg/glog/glog.h"

namespace tavik::rootfs {

using LogSink = void (*)(const char *file, unsigned line, const char *message);

// Lines are dropped while no sink is set.
void SetLogSink(LogSink sink);

void LogWrite(const std::source_location &where, std::string_view message);

template <class... Args>
void Logf(glog::FormatAtFor<Args...> format, const Args &...args) {
  LogWrite(format.where, Sprintf<Args...>(format.format, args...));
}

}  // namespace tavik::rootfs
