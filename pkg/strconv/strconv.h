// Strict decimal integers, as the programs' inputs (form fields,
// environment variables) use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik::strconv {

// The whole text as an optional "+" or "-", then decimal digits only (no
// spaces, no underscores, no base prefix), within the signed 64-bit range;
// nothing otherwise.
std::optional<std::int64_t> ParseInt64(std::string_view text);

}  // namespace tavik::strconv
