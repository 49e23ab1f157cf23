/*
 * Splits subcommand arguments into named flag values and positional words, and holds the helpers
 * every subcommand shares: failing with a message, printing usage, and picking the daemon's
 * socket, work directory and checkpoint locations. ParseFlags runs first, and each subcommand then
 * reads its Flags through Get and Has.
 */
#include <cstdio>

#include "cmd/tavikctl/commands.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"

namespace tavik::ctl {

// An absent flag gives `fallback`. A flag given as "--name=" gives an empty string, not the
// fallback.
std::string Flags::Get(const std::string &name, const std::string &fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

Result<Flags> ParseFlags(const std::vector<std::string> &args, const std::set<std::string> &with_value,
                         const std::set<std::string> &switches) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--") {
      // The insert starts at `i`, so "--" itself stays in `positional`. restore relies on this to
      // find the container's own arguments.
      flags.positional.insert(flags.positional.end(), args.begin() + i, args.end());
      break;
    }
    // "-" alone is standard input or output, not a flag.
    if (arg.size() < 3 || arg.rfind("--", 0) != 0) {
      flags.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // The split is at the first '=': "--a=b=c" gives the name "a" and the value "b=c".
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // A name in both sets is treated as a switch. A repeated flag keeps its last value.
    if (switches.count(name)) {
      if (has_value) return Errorf("flag --%s takes no value", name);
      flags.values[name] = "true";
    } else if (with_value.count(name)) {
      if (!has_value) {
        if (i + 1 >= args.size()) return Errorf("flag --%s needs a value", name);
        // The next word is taken as the value even when it starts with "--": "--socket --json"
        // sets socket to "--json".
        value = args[++i];
      }
      flags.values[name] = value;
    } else {
      return Errorf("unknown flag --%s", name);
    }
  }
  return flags;
}

int Fail(const std::string &command, const Error &err) {
  std::fprintf(stderr, "tavikctl %s: %s\n", command.c_str(), err.message().c_str());
  return 1;
}

int Usage(const std::string &command) {
  // For an unknown command nothing is printed, but 2 is still returned.
  for (const Command &c : Commands()) {
    if (command == c.name) std::fprintf(stderr, "usage: tavikctl %s %s\n", c.name, c.usage);
  }
  return 2;
}

std::string SocketFlag(const Flags &flags) { return flags.Get("socket", layout::kSocketPath); }

std::string WorkDirFlag(const Flags &flags) {
  return osutil::CleanPath(flags.Get("work-dir", layout::kWorkDirDefault));
}

// An empty location is relative and is joined under the work directory.
std::string ResolveLocation(const std::string &location, const std::string &work_dir) {
  if (!location.empty() && location[0] == '/') return osutil::CleanPath(location);
  return osutil::JoinPath(work_dir, location);
}

}  // namespace tavik::ctl
