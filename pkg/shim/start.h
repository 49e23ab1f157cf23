// The agent's start handler: the start of a restored container is
// acknowledged and ignored; every other start goes to the real runtime.
#pragma once

#include "pkg/shim/shim.h"

namespace tavik::shim {

Error sstart(shimArgs &args);

}  // namespace tavik::shim
