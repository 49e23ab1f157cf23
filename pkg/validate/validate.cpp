/*
 * Both checks walk the bytes once against ASCII ranges, so any byte outside them, such as one from
 * a UTF-8 sequence, fails.
 */
#include "pkg/validate/validate.h"

namespace tavik::validate {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidateNames(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

bool ValidateContainerID(std::string_view id) {
  constexpr std::size_t kMaxLength = 76;
  if (id.empty() || id.size() > kMaxLength) return false;
  // A separator needs a letter or digit on both sides.
  bool previous_alnum = false;
  for (char c : id) {
    if (IsAlnum(c)) {
      previous_alnum = true;
    } else if ((c == '.' || c == '_' || c == '-') && previous_alnum) {
      previous_alnum = false;
    } else {
      return false;
    }
  }
  // previous_alnum starts false and each separator clears it, so ".a", "a..b" and "a-" all fail,
  // while "a.b" passes.
  return previous_alnum;
}

}  // namespace tavik::validate
