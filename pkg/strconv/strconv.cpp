#include "pkg/strconv/strconv.h"

#include <charconv>
#include <system_error>

namespace tavik::strconv {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a leading "-" but not a "+"; parsing with the sign
  // keeps the most negative value within range.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char *end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tavik::strconv
