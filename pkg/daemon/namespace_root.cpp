/*
 * Derives a namespace's runtime state directory from the agent's configuration file, falling back
 * to the default root.
 */
#include "pkg/daemon/namespace_root.h"

#include <nlohmann/json.hpp>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"

namespace tavik::daemon {

std::string NamespaceRoot(const std::string &ns, const std::string &config_path) {
  std::string root = layout::kRuntimeRootDefault;
  Result<std::string> text = osutil::ReadFile(config_path);
  if (text.ok()) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // "not json" keeps the default.
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("runtime_root") && doc["runtime_root"].is_string()) {
      std::string configured = doc["runtime_root"].get<std::string>();
      // The agent refuses a relative root; so it would never run with it.
      if (!configured.empty() && configured[0] == '/') root = osutil::CleanPath(configured);
    }
  }
  return osutil::JoinPath(root, ns);
}

}  // namespace tavik::daemon
