#include "pkg/daemon/flags.h"

#include "pkg/errors/error.h"

namespace tavik::daemon {
namespace {

bool ParseBool(const std::string &value, bool *out) {
  for (const char *t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return *out = true, true;
  }
  for (const char *f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return *out = false, true;
  }
  return false;
}

}  // namespace

std::string FlagUsage() {
  return "Usage of tavik:\n"
         "  -disable-checkpoint\n"
         "    \tdisable checkpoint HTTP service (default true)\n"
         "  -work-dir string\n"
         "    \tstorage which save criu and container image files (default \"/var/lib/tavik\")\n";
}

FlagResult ParseFlags(const std::vector<std::string> &args, Flags *flags, std::string *message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return FlagResult::kOk;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return FlagResult::kOk;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + arg;
      return FlagResult::kError;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "disable-checkpoint") {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        *message = Sprintf("invalid boolean value %q for -%s: parse error", value, name);
        return FlagResult::kError;
      }
      flags->disable_checkpoint = b;
    } else if (name == "work-dir") {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          *message = "flag needs an argument: -" + name;
          return FlagResult::kError;
        }
        value = args[++i];
      }
      flags->work_dir = value;
    } else if (name == "h" || name == "help") {
      return FlagResult::kHelp;
    } else {
      *message = "flag provided but not defined: -" + name;
      return FlagResult::kError;
    }
  }
  return FlagResult::kOk;
}

}  // namespace tavik::daemon
