#include "pkg/shim/checkpoint.h"

namespace tavik::shim {

// Placeholder until the checkpoint command lands.
Error scheckpoint(shimArgs &) { return NewError("checkpoint is not available yet"); }
Error sresume(shimArgs &) { return NewError("resume is not available yet"); }

}  // namespace tavik::shim
