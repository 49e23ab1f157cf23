// A backend that runs nothing: it fails exactly when its first argument is
// empty, which is all the failure paths of its callers need.
#pragma once

#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {

class MockRuntime : public RuntimeAPI {
 public:
  Error Checkpoint(const std::string &location, const std::string &id,
                   const std::vector<std::string> &extra_env) override;
  void Init(const std::string &root) override;
  Error Pause(const std::string &id) override;
  Error Restore(const std::string &image_path, const std::string &id, const std::string &root_name,
                const std::vector<std::string> &command_line, const std::vector<std::string> &extra_env) override;
  Error Resume(const std::string &id) override;
  Result<StateInfo> State(const std::string &id) override;
};

}  // namespace tavik::runtime
