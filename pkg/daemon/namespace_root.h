// The runtime state root of a containerd namespace, as the agent sees it:
// the agent's configured runtime root and the namespace's name under it,
// which is where containerd's runc shim keeps that namespace's containers.
#pragma once

#include <string>

namespace tavik::daemon {

// "<runtime_root>/<ns>", the runtime root read from the agent's
// configuration file at `config_path` (its default when the file or the
// field is missing or unreadable: the agent then uses the default too).
std::string NamespaceRoot(const std::string &ns, const std::string &config_path);

}  // namespace tavik::daemon
