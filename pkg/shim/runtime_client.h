// One runtime backend bound to one container, with the container's bundle and
// OCI spec; the checkpoint and resume commands work through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

// The backend factory, runtime::GetRuntime unless a test replaces it.
using RuntimeFactory = std::function<std::unique_ptr<runtime::RuntimeAPI>(
    const std::string &name, const std::string &root, const std::vector<std::string> &env)>;
extern RuntimeFactory getRuntime;

struct runtimeClient {
  std::unique_ptr<runtime::RuntimeAPI> client;
  // The environment the backend's calls start from (the agent's own), from
  // which the dump's CRIU variables are derived too.
  std::vector<std::string> env;
  std::string bundle;
  std::optional<Spec> conSpec;
  // The container's init process when it was bound (0 when the backend does
  // not know it): where its freezer cgroup is found.
  std::int64_t pid = 0;
  // CRIU configuration lines that earlier steps of this checkpoint ask the
  // dump to carry (the TCP mode, the network lock). They are written into
  // the location only when the dump's environment is built, which names
  // them last: a checkpoint that fails before that leaves no image behind.
  std::string dump_criu_config;

  Error pause(const std::string &id);
  Error resume(const std::string &id);
  Result<runtime::StateInfo> status(const std::string &id);
  // Bounds the backend's later calls (none: unbounded again).
  void SetCallLimits(const runtime::CallLimits &limits);
  // Builds the CRIU environment, dumps the paused container into `location`
  // with it and checks CRIU's dump log.
  Error checkpoint(const std::string &location, const std::string &id);
  // The variables CRIU reads on a dump into `location`, as NAME=value
  // entries that runc's environment carries after `env`, so that they win
  // over inherited values; the mirror of the restore's BuildRestoreEnv.
  Result<std::vector<std::string>> buildCkptEnv(const std::string &location) const;
};

// Binds container `id` under state root `root` through the configured
// runtime, whose calls start from `env`: its state, then its bundle's spec.
Result<runtimeClient> initRuntimeClient(const std::string &id, const std::string &root,
                                        const std::vector<std::string> &env);

}  // namespace tavik::shim
