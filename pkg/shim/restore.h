// The agent's create handler: a create whose spec names a checkpoint becomes a
// restore.
#pragma once

#include "pkg/shim/shim.h"

namespace tavik::shim {

Error screate(shimArgs &args);

}  // namespace tavik::shim
