// The agent's checkpoint and resume commands.
#pragma once

#include "pkg/shim/shim.h"

namespace tavik::shim {

Error scheckpoint(shimArgs &args);
Error sresume(shimArgs &args);

}  // namespace tavik::shim
