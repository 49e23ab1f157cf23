#include "pkg/validate/validate.h"

namespace tavik::validate {

bool ValidateNames(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

}  // namespace tavik::validate
