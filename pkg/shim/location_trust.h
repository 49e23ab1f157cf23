// Who may have written a checkpoint location. The agent runs as root and a
// restore applies the location's tar to a root file system and hands its
// images to CRIU: a location that another user could have changed would let
// that user choose what root writes and runs.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace tavik::shim {

// Succeeds when `location` (a final symbolic link followed) and everything
// below it are owned by user 0 and writable by neither group nor others;
// otherwise names the first entry that is not, and why.
Error CheckLocationTrust(const std::string &location);

}  // namespace tavik::shim
