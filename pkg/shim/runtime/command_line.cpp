/*
 * Holds one argument vector for the whole process: SetCommandLine replaces it whole, and
 * CommandLine returns it, which is empty until it is first set.
 */
#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {
namespace {

std::vector<std::string> &Stored() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetCommandLine(std::vector<std::string> args) { Stored() = std::move(args); }

const std::vector<std::string> &CommandLine() { return Stored(); }

}  // namespace tavik::runtime
