// The subcommands of tavikctl, one file each, and the small flag reader
// they share. Each takes the arguments after its own name and returns the
// process's exit status: 0 only on success.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::ctl {

struct Command {
  const char *name;
  const char *usage;  // arguments and flags, shown after "tavikctl <name> "
  const char *help;   // one line
  int (*run)(const std::vector<std::string> &args);
};

// Every subcommand, in the order the usage shows them.
const std::vector<Command> &Commands();

int RunExport(const std::vector<std::string> &args);
int RunImport(const std::vector<std::string> &args);
int RunImage(const std::vector<std::string> &args);
int RunCheckpoint(const std::vector<std::string> &args);
int RunJobs(const std::vector<std::string> &args);
int RunList(const std::vector<std::string> &args);
int RunInspect(const std::vector<std::string> &args);
int RunRm(const std::vector<std::string> &args);
int RunRestore(const std::vector<std::string> &args);

// "--name value", "--name=value" and, for the names in `switches`, a bare
// "--name"; everything else is positional, and "--" ends the flags.
struct Flags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  std::string Get(const std::string &name, const std::string &fallback = "") const;
  bool Has(const std::string &name) const { return values.count(name) != 0; }
};
Result<Flags> ParseFlags(const std::vector<std::string> &args, const std::set<std::string> &with_value,
                         const std::set<std::string> &switches = {});

// Prints "tavikctl <command>: <error>" on standard error and returns 1.
int Fail(const std::string &command, const Error &err);
// Prints the command's usage on standard error and returns 2.
int Usage(const std::string &command);

// The daemon's socket: --socket, else the daemon's fixed path.
std::string SocketFlag(const Flags &flags);
// The daemon's work directory: --work-dir, else its default.
std::string WorkDirFlag(const Flags &flags);
// A location as the daemon resolves it: an absolute one cleaned, a relative
// one under the work directory.
std::string ResolveLocation(const std::string &location, const std::string &work_dir);

}  // namespace tavik::ctl
