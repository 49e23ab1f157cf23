// The runc backend: every operation runs the program "runc" found on PATH.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {

class RuncRuntime : public RuntimeAPI {
 public:
  // `env`: the environment every runc call starts from.
  explicit RuncRuntime(std::vector<std::string> env) : env_(std::move(env)) {}

  Error Checkpoint(const std::string &location, const std::string &id,
                   const std::vector<std::string> &extra_env) override;
  void Init(const std::string &root) override;
  Error Pause(const std::string &id) override;
  Error Restore(const std::string &image_path, const std::string &id, const std::string &root_name,
                const std::vector<std::string> &command_line, const std::vector<std::string> &extra_env) override;
  Error Resume(const std::string &id) override;
  Result<StateInfo> State(const std::string &id) override;
  void SetCallLimits(const CallLimits &limits) override;
  void SetCriuOptions(const CriuOptions &options) override { criu_ = options; }

 private:
  // runc's global settings; only the state root is ever set.
  struct Client {
    std::string root;
    CallLimits limits;
  };

  // Runs runc with the global options, then `args`; output captured. Its
  // environment is the backend's without NOTIFY_SOCKET, then `extra_env`.
  Error run(const std::vector<std::string> &args, std::string *output, const std::vector<std::string> &extra_env = {});

  std::vector<std::string> env_;
  std::optional<Client> client_;
  CriuOptions criu_;
};

// A runc backend without settings: every operation fails until Init.
std::unique_ptr<RuncRuntime> NewRuntimeRunc(std::vector<std::string> env);

}  // namespace tavik::runtime
