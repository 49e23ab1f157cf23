// The agent's create handler: a create whose spec names a checkpoint becomes a
// restore.
//
// Restore directory of a container: "/var/run/tavik/restore/<root name>_<id>",
// made for every create and start the agent handles; it holds the agent's
// "tavik-agent.log" and, after a restore, runc's "work" directory. The agent
// never removes it; the daemon's housekeeping prunes old ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/shim/netns_ip.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

inline constexpr char kSnapshotImagePathEnv[] = "TAVIK_SNAPSHOT_IMAGE_PATH";

Error screate(shimArgs &args);

// Checks the spec's TAVIK_SNAPSHOT_IMAGE_PATH value. An empty result without
// error means no restore is asked (empty or relative value); otherwise the
// lexically cleaned path of an existing directory (a link to one is handed on
// as the link's path, not its target).
Result<std::string> validateSnapshotImagePath(const std::string &value, const std::string &id);

// Checks a checkpoint location before a restore changes anything: who may
// have written it, then its files against its manifest when it has one.
Error CheckCheckpoint(const std::string &image_path);

// The environment runc's restore hands to CRIU, in its fixed order.
std::vector<std::string> BuildRestoreEnv(const Spec &spec, const std::optional<AddressPair> &address,
                                         const std::string &image_path);

// Applies image_path/rootfs-diff.tar onto `rootfs` through the configured
// rootfs backend.
Error rootfsRestore(const std::string &image_path, const std::string &rootfs);

}  // namespace tavik::shim
