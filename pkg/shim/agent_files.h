// The agent's own helper files (CRIU's gate plug-in, the tmpfs archiver),
// found where the agent is installed, and the PATH entry that makes CRIU
// run the archiver as its "tar".
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::shim {

// The path of the agent's file `name`: beside the running program (a build
// tree), else where an installation keeps the handlers. Only these paths;
// empty when it is in neither.
std::string FindBesideAgent(const std::string &name);

// CRIU runs "tar" from its PATH to archive every tmpfs mount on dump and to
// extract it on restore. Makes the directory `bin` hold "tar" -> the agent's
// archiver, which does either in one process, and returns the "PATH=..."
// entry that puts `bin` before `path`. Empty when the archiver is not
// installed: CRIU then runs the system's tar, only slower.
Result<std::string> LinkTmpfsTar(const std::string &bin, const std::string &path);

}  // namespace tavik::shim
