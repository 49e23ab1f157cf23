#include <map>
#include <memory>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/shim/runtime/mock.h"
#include "pkg/shim/runtime/runc.h"
#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {
namespace {

const std::map<std::string, RuntimeAPI *> &Registry() {
  static RuncRuntime runc;
  static MockRuntime mock;
  static const std::map<std::string, RuntimeAPI *> registry = {{"runc", &runc}, {"mock", &mock}};
  return registry;
}

// Fallback backends live as long as the process, like the registered ones,
// so callers never own what GetRuntime returns.
std::vector<std::unique_ptr<RuncRuntime>> &Fallbacks() {
  static std::vector<std::unique_ptr<RuncRuntime>> fallbacks;
  return fallbacks;
}

}  // namespace

RuntimeAPI *GetRuntime(const std::string &name, const std::string &root) {
  const auto &registry = Registry();
  if (auto it = registry.find(name); it != registry.end()) {
    it->second->Init(root);
    return it->second;
  }
  glog::Infof("invalid runtime config: %s, ignore error and use default runc runtime", name);
  auto &fallback = Fallbacks().emplace_back(NewRuntimeRunc());
  fallback->Init(root);
  return fallback.get();
}

}  // namespace tavik::runtime
