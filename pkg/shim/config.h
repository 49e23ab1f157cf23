// The agent's configuration, read from "/etc/tavik-agent.json" for every
// command the agent handles itself (never for a pass-through).
#pragma once

#include <chrono>
#include <string>

#include "pkg/errors/error.h"

namespace tavik::shim {

inline constexpr std::size_t kAgentConfigSizeLimit = 4096;
inline constexpr char kDefaultEngineSocket[] = "/run/containerd/containerd.sock";

struct ShimConfig {
  std::string EngineName;
  std::string EngineSocket;
  std::string RuntimeBinary;
  std::string RuntimeRoot;
  // "frozen_deadline": how long, in whole seconds, a checkpoint may keep its
  // container frozen before it gives up and resumes it; a decimal text.
  std::string FrozenDeadline = {};
  // "restore_timeout": how long, in whole seconds, runc and CRIU may take
  // to restore a container before they are killed; a decimal text.
  std::string RestoreTimeout = {};
  // "tcp_connections": what a checkpoint does with established TCP
  // connections when its request does not say: empty (refuse them, the
  // checkpoint fails), "close" or "keep".
  std::string TcpConnections = {};

  // Fills every empty field with its default.
  void SetDefault();
  // Checks the fields in order and cleans the socket and root paths.
  Error checkAndFormat();
  // Logs an engine name that no rootfs backend answers to: the agent then
  // falls back to containerd on its default socket.
  void WarnUnknownEngine() const;
  // FrozenDeadline as a duration; meaningful after checkAndFormat.
  std::chrono::seconds FrozenWindow() const;
  // RestoreTimeout as a duration; meaningful after checkAndFormat.
  std::chrono::seconds RestoreLimit() const;
};

inline constexpr char kDefaultFrozenDeadline[] = "60";
inline constexpr char kDefaultRestoreTimeout[] = "300";
// A day: a longer freeze is no bound at all.
inline constexpr long kMaxFrozenDeadline = 86400;

// The process-wide configuration; read-only once the handler runs.
ShimConfig &Config();

// Reads `path` into Config(): a regular file owned by 0:0 with mode 0600,
// at most its first 4096 bytes; a missing file means defaults.
Error initAgentConfig(const std::string &path);

// "-rw-r--r--" style text of a file mode, type and special bits first.
std::string ModeText(unsigned mode);

}  // namespace tavik::shim
