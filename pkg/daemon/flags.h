// The daemon's command-line flags in the common single-dash long form:
// "-name value", "-name=value", two dashes accepted, a boolean alone means
// true, parsing stops at the first argument that is not a flag. What follows
// is refused, but for the word "version".
#pragma once

#include <string>
#include <vector>

#include "pkg/layout/layout.h"

namespace tavik::daemon {

struct Flags {
  std::string work_dir = layout::kWorkDirDefault;
  bool disable_checkpoint = true;
};

enum class FlagResult {
  kOk,
  kHelp,   // -h or -help: print the usage, exit 0
  kError,  // print the message and the usage, exit 2 (also for arguments left after the flags)
};

// Parses `args` (the program name excluded) into `flags`. On kError,
// `message` holds the reason.
FlagResult ParseFlags(const std::vector<std::string> &args, Flags *flags, std::string *message);

// The flag list with usage texts and defaults, as printed on standard error.
std::string FlagUsage();

}  // namespace tavik::daemon
