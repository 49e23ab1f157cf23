#include "pkg/shim/start.h"

namespace tavik::shim {

// Placeholder until restore on create lands: every start goes to runc.
Error sstart(shimArgs &) { return execRuntime(); }

}  // namespace tavik::shim
