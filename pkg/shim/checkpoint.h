// The agent's checkpoint and resume commands.
#pragma once

#include <string>

#include "pkg/shim/shim.h"

namespace tavik::shim {

// Pauses the container, dumps it with runc and CRIU into args.ckptPath,
// exports its root file system changes, and resumes it on every way out
// after the pause. A checkpoint whose final resume fails is an error too: the
// caller must learn that its container stays frozen.
Error scheckpoint(shimArgs &args);

// Resumes the container when the runtime reports it paused; otherwise does
// nothing and succeeds.
Error sresume(shimArgs &args);

// Exports the root file system changes of args.containerID (snapshot
// namespace `ns`) into the location and writes their digest beside them.
Error rootfsCheckpoint(const shimArgs &args, const std::string &ns);

}  // namespace tavik::shim
