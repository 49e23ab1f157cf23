// One runtime backend bound to one container, with the container's bundle and
// OCI spec; the checkpoint and resume commands work through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

// The backend factory, runtime::GetRuntime unless a test replaces it. The
// backend it returns outlives the command.
using RuntimeFactory = std::function<runtime::RuntimeAPI *(const std::string &name, const std::string &root)>;
extern RuntimeFactory getRuntime;

struct runtimeClient {
  runtime::RuntimeAPI *client = nullptr;
  std::string bundle;
  std::optional<Spec> conSpec;
  // The container's init process when it was bound (0 when the backend does
  // not know it): where its freezer cgroup is found.
  std::int64_t pid = 0;

  Error pause(const std::string &id);
  Error resume(const std::string &id);
  Result<runtime::StateInfo> status(const std::string &id);
  // Bounds the backend's later calls (none: unbounded again).
  void setCallLimits(const runtime::CallLimits &limits);
  // Sets the CRIU environment, dumps the paused container into `location`
  // and checks CRIU's dump log.
  Error checkpoint(const std::string &location, const std::string &id);
  // Puts the variables CRIU reads into this process's environment, which
  // runc and so CRIU inherit.
  Error updateCkptEnvs(const std::string &location);
};

// Binds container `id` under state root `root` through the configured
// runtime: its state, then its bundle's spec.
Result<runtimeClient> initRuntimeClient(const std::string &id, const std::string &root);

}  // namespace tavik::shim
