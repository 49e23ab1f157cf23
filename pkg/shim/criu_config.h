// What a restore hands CRIU beside its environment: lines of CRIU's
// configuration file, and the one action script that CRIU runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::shim {

// Paths go unquoted into CRIU's configuration file (split at blanks) and
// into shell scripts: only letters, digits and _./:@+- may appear in them.
Error CheckPlainPath(const std::string &path);

// Adds `line` to CRIU's configuration file of the restore: to the file that
// `env` already names (the network's), or to a new one that it then names.
Error AddCriuConfigLine(const std::string &root_name, const std::string &id, const std::string &line,
                        std::vector<std::string> &env);

// CRIU runs every action script it is given at every action of a restore,
// each through two shells, while the restore waits. The restore's scripts
// each act at one action, so CRIU is given one script that hands each
// action to the scripts that act on it and ends at once at every other.
class RestoreActions {
 public:
  // `script` (a plain path) acts at CRIU's action `action`; scripts of one
  // action run in the order added, each only after the one before succeeded.
  void Add(std::string action, std::string script);
  // Writes the script into the container's restore directory and names it
  // in CRIU's configuration file; nothing when no script was added.
  Error Install(const std::string &root_name, const std::string &id, std::vector<std::string> &env) const;
  // The script's text.
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> scripts_;  // action, script
};

}  // namespace tavik::shim
