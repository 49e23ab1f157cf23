// Name rules shared by both programs.
#pragma once

#include <string_view>

namespace tavik::validate {

// True for 1 to 128 ASCII letters, digits or underscores: configuration names
// such as the engine and the runtime binary.
bool ValidateNames(std::string_view name);

// True for a container id as containerd accepts identifiers: at most 76
// bytes, runs of ASCII letters and digits joined by single ".", "_" or "-".
// The daemon puts the id on the agent's command line and into paths, so
// nothing else may pass.
bool ValidateContainerID(std::string_view id);

}  // namespace tavik::validate
