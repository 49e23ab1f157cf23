/*
 * Checks the sign and digits itself, then lets std::from_chars convert the text and reject values
 * out of range.
 */
#include "pkg/daemon/strconv.h"

#include <charconv>
#include <string>

namespace tavik::daemon {

bool ParseInt64(std::string_view text, std::int64_t *out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A bare sign or empty text fails; leading zeros pass, so "007" gives 7.
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Overflow such as "9223372036854775808" yields an error code; *out is written only on success.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return false;
  *out = value;
  return true;
}

}  // namespace tavik::daemon
