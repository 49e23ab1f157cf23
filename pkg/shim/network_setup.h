// The network record put to work: what a checkpoint writes and asks of runc
// and CRIU, and what a restore hands them so that the restored container
// finds its network as it left it.
//
// CRIU creates the restored container's network namespace itself, empty,
// and restores the processes' sockets into it soon after. The only moment
// between the two is CRIU's "setup-namespaces" action: the restore names a
// script for it in a CRIU configuration file (CRIU reads the file named by
// CRIU_CONFIG_FILE before the options runc sends it, and runc sends none of
// these), and the script brings the loopback up with its addresses before a
// single socket is bound there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/network.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/runtime_client.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

inline constexpr char kCriuConfigFileEnv[] = "CRIU_CONFIG_FILE";

// The TCP mode of a checkpoint: TAVIK_TCP_CONNECTIONS when set (the
// daemon's request field), else the agent's "tcp_connections" setting.
Result<TcpConnections> checkpointTcpMode(const std::vector<std::string> &agent_env);

// Records the container's network and TCP mode in the location and sets
// the dump's options: runc's --tcp-established for "keep", CRIU's
// tcp-close (through a configuration file in the work directory) for
// "close". Runs before the pause: reading the interfaces takes no part of
// the frozen window.
Error prepareCheckpointNetwork(const shimArgs &args, runtimeClient &rc);

// What the restore hands runc: entries for its environment and its CRIU
// options.
struct RestoreNetwork {
  std::vector<std::string> env;
  runtime::CriuOptions criu;
  // The script for CRIU's setup-namespaces action; empty when there is none.
  std::string script;
};

// The commands for `ip -batch` that set up a new namespace after `record`:
// the loopback up, then every address it carried beyond the two every
// loopback has. Without a record (an older checkpoint) only the loopback.
std::string networkBatch(const std::optional<NetworkRecord> &record);

// Reads the location's record and writes, in the container's restore
// directory, the batch, the script and CRIU's configuration file. Nothing is
// set up for a container on the host's network.
Result<RestoreNetwork> prepareRestoreNetwork(const Spec &spec, const std::string &image_path,
                                             const std::string &root_name, const std::string &id);

}  // namespace tavik::shim
