// Name rules shared by both programs.
#pragma once

#include <string_view>

namespace tavik::validate {

// True for 1 to 128 ASCII letters, digits or underscores: configuration names
// such as the engine and the runtime binary.
bool ValidateNames(std::string_view name);

}  // namespace tavik::validate
