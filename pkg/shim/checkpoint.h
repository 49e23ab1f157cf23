// The agent's checkpoint and resume commands.
#pragma once

#include <chrono>
#include <string>

#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/shim.h"

namespace tavik::shim {

// Pauses the container, dumps it with runc and CRIU into args.ckptPath,
// exports its root file system changes, and resumes it on every way out
// after the pause. A pause record written before the pause and removed after
// the resume lets someone else resume the container when this process dies.
// The frozen window is bounded by the "frozen_deadline" setting, and SIGTERM,
// SIGINT and SIGHUP end the command with the container resumed. A checkpoint
// whose final resume fails is an error too: the caller must learn that its
// container stays frozen.
Error scheckpoint(shimArgs &args);

// Resumes the container when the runtime reports it paused; otherwise does
// nothing and succeeds. Either way the container's pause record goes.
Error sresume(shimArgs &args);

// Exports the root file system changes of args.containerID (snapshot
// namespace `ns`) into the location and writes their digest beside them; the
// export stops with an error once `deadline` passes.
Error rootfsCheckpoint(const shimArgs &args, const std::string &ns, std::chrono::steady_clock::time_point deadline,
                       const rootfs::ExportPhases &phases = {});

}  // namespace tavik::shim
