/*
 * Every MockRuntime operation gets its result from Outcome alone: an empty first argument yields
 * an error, anything else yields none, and the other arguments play no part. Init does nothing,
 * and State returns an empty StateInfo.
 */
#include "pkg/shim/runtime/mock.h"

namespace tavik::runtime {
namespace {

// A default Error means success and tests false.
Error Outcome(const std::string &first) { return first.empty() ? NewError("mock runtime Error") : Error{}; }

}  // namespace

Error MockRuntime::Checkpoint(const std::string &location, const std::string &, const std::vector<std::string> &) {
  return Outcome(location);
}

void MockRuntime::Init(const std::string &) {}

Error MockRuntime::Pause(const std::string &id) { return Outcome(id); }

Error MockRuntime::Restore(const std::string &image_path, const std::string &, const std::string &,
                           const std::vector<std::string> &, const std::vector<std::string> &) {
  return Outcome(image_path);
}

Error MockRuntime::Resume(const std::string &id) { return Outcome(id); }

Result<StateInfo> MockRuntime::State(const std::string &id) {
  if (Error err = Outcome(id)) return err;
  return StateInfo{};
}

}  // namespace tavik::runtime
