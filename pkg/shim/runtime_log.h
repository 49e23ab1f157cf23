// The agent's failure in the runtime's own log. containerd's shim names a
// log file with "--log" and, when the runtime fails, shows the last error
// line of that file; without a line of ours it can only say that the file
// is missing, and the real cause stays in the agent's log.
#pragma once

#include <string>
#include <vector>

namespace tavik::shim {

// The value of "--log" (also "--log=value") and of "--log-format" in
// `args`; empty when absent.
struct RuntimeLogTarget {
  std::string path;
  std::string format;
};
RuntimeLogTarget RuntimeLogTargetOf(const std::vector<std::string> &args);

// Appends one error line with `message` to the log that `args` names, in
// runc's format: a JSON object with level, msg and time for "json", a
// logfmt line otherwise. Does nothing without "--log"; failures to write are
// ignored (standard error still carries the text).
void WriteRuntimeLogError(const std::vector<std::string> &args, const std::string &message);

}  // namespace tavik::shim
