/*
 * Writes an agent error as one line into the log file named by the runtime's "--log" argument,
 * shaped like runc's own log lines. RuntimeLogTargetOf scans the arguments for the log path and
 * format. WriteRuntimeLogError then picks JSON or logfmt from the format, stamps the line with
 * Rfc3339Now and appends it.
 */
#include "pkg/shim/runtime_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/osutil/unique_fd.h"

namespace tavik::shim {
namespace {

// RFC 3339 in local time with its offset, as runc's logger writes it.
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32], zone[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string offset = zone;
  // strftime gives %z as +hhmm, so +0530 becomes +05:30; UTC, or an offset of any other width, is
  // written as "Z".
  if (offset == "+0000" || offset.size() != 5) return std::string(stamp) + "Z";
  return std::string(stamp) + offset.substr(0, 3) + ":" + offset.substr(3);
}

std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a leading backslash, and a newline becomes the two characters \n,
    // so the entry stays on one line.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

RuntimeLogTarget RuntimeLogTargetOf(const std::vector<std::string> &args) {
  RuntimeLogTarget target;
  // Starts at 1 to skip the program name, and a later occurrence overrides an earlier one; a bare
  // "--log" as the last word has no value and is ignored.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &word = args[i];
    bool has_next = i + 1 < args.size();
    if (word == "--log" && has_next) {
      target.path = args[++i];
    } else if (word.rfind("--log=", 0) == 0) {
      target.path = word.substr(6);
    } else if (word == "--log-format" && has_next) {
      target.format = args[++i];
    } else if (word.rfind("--log-format=", 0) == 0) {
      target.format = word.substr(13);
    }
  }
  return target;
}

void WriteRuntimeLogError(const std::vector<std::string> &args, const std::string &message) {
  RuntimeLogTarget target = RuntimeLogTargetOf(args);
  if (target.path.empty()) return;
  std::string line;
  if (target.format == "json") {
    nlohmann::json entry = {{"level", "error"}, {"msg", message}, {"time", Rfc3339Now()}};
    // The replace handler turns invalid UTF-8 in the message into replacement characters instead
    // of throwing.
    line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    line = "time=" + Quote(Rfc3339Now()) + " level=error msg=" + Quote(message) + "\n";
  }
  // Creates the file with mode 0644 when absent; if the open fails, the line is dropped silently.
  osutil::UniqueFd fd(::open(target.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  // One write: an appended line is never interleaved with runc's own.
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace tavik::shim
