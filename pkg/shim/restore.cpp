#include "pkg/shim/restore.h"

namespace tavik::shim {

// Placeholder until restore on create lands: every create goes to runc.
Error screate(shimArgs &) { return execRuntime(); }

}  // namespace tavik::shim
