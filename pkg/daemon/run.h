// The daemon as a program: what its entry point hands over to.
#pragma once

#include <string>
#include <vector>

namespace tavik::daemon {

// Fixed when the program is built; shown by "tavik version".
struct BuildInfo {
  const char *version;
  const char *commit;
  const char *build_date;
};

// Runs the daemon with the command-line arguments after the program name.
// Returns the exit status for a command that ends (version, help, a flag
// error) or when the HTTP service has failed; ends the process itself on a
// fatal start-up error and on SIGINT or SIGTERM.
int Run(const std::vector<std::string> &args, const BuildInfo &build);

}  // namespace tavik::daemon
