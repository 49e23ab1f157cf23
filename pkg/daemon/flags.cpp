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

// The arguments left after the flags. The daemon takes none: a word such as
// "status", or the value of "-disable-checkpoint false" (a boolean takes its
// value only after "="), would otherwise start a daemon that nobody asked
// for. "version" after a flag stays ignored: only a first "version" prints
// the version block.
FlagResult CheckRest(const std::vector<std::string> &args, std::size_t first, std::string *message) {
  for (std::size_t i = first; i < args.size(); ++i) {
    if (args[i] == "version") continue;
    *message = Sprintf("unexpected argument %q", args[i]);
    bool ignored;
    if (i > 0 && (args[i - 1] == "-disable-checkpoint" || args[i - 1] == "--disable-checkpoint") &&
        ParseBool(args[i], &ignored)) {
      *message += Sprintf(": a boolean flag takes its value after \"=\", as in -disable-checkpoint=%s", args[i]);
    }
    return FlagResult::kError;
  }
  return FlagResult::kOk;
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
    if (arg.size() < 2 || arg[0] != '-') return CheckRest(args, i, message);
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return CheckRest(args, i + 1, message);  // "--" ends the flags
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
