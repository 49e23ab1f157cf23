// Strict decimal integers as the daemon's inputs use them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavik::daemon {

// An optional "+" or "-", then decimal digits only (no spaces, no
// underscores), within the signed 64-bit range.
bool ParseInt64(std::string_view text, std::int64_t *out);

}  // namespace tavik::daemon
