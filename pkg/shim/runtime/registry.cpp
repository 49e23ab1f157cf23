/*
 * Maps backend names to factories and builds a new backend on every GetRuntime call, so no two
 * callers share settings. The name picks the factory; an unknown name is logged and replaced by
 * runc. The backend then gets its root through Init before it is returned.
 */
#include <map>
#include <memory>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/shim/runtime/mock.h"
#include "pkg/shim/runtime/runc.h"
#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {
namespace {

using Factory = std::unique_ptr<RuntimeAPI> (*)(const std::vector<std::string> &env);

// Each lookup makes a backend of its own: nothing one caller sets (a root,
// call limits) reaches another.
const std::map<std::string, Factory> &Registry() {
  // Built once, on first use; the entries are plain function pointers, so these lambdas must
  // capture nothing.
  static const std::map<std::string, Factory> registry = {
      {"runc", [](const std::vector<std::string> &env) -> std::unique_ptr<RuntimeAPI> { return NewRuntimeRunc(env); }},
      {"mock",
       [](const std::vector<std::string> &) -> std::unique_ptr<RuntimeAPI> { return std::make_unique<MockRuntime>(); }},
  };
  return registry;
}

}  // namespace

std::unique_ptr<RuntimeAPI> GetRuntime(const std::string &name, const std::string &root,
                                       const std::vector<std::string> &env) {
  const auto &registry = Registry();
  std::unique_ptr<RuntimeAPI> backend;
  if (auto it = registry.find(name); it != registry.end()) {
    backend = it->second(env);
  } else {
    glog::Infof("invalid runtime config: %s, ignore error and use default runc runtime", name);
    backend = NewRuntimeRunc(env);
  }
  backend->Init(root);
  return backend;
}

}  // namespace tavik::runtime
