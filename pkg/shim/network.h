// The container's network as a checkpoint records it ("network.json" in the
// location) and a restore sets it up again.
//
// runc hands CRIU the network namespace as an empty one in both directions
// (runc does not manage network devices), so the image holds none of it:
// without this record a restored container would wake up with its loopback
// down. The record keeps what can be made again in any new namespace: the
// state of the loopback interface and its addresses. Other interfaces
// (veth pairs and the like) belong to whoever set up the namespace (CNI,
// runtime hooks); their addresses are recorded for people, and the new
// namespace brings its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::shim {

// What a checkpoint does with established TCP connections.
enum class TcpConnections {
  kRefuse,  // not asked for: CRIU refuses to dump them, the checkpoint fails
  kClose,   // dumped; the restore closes them, so their peers see a reset
  kKeep,    // dumped and restored as they were, for a restore at the same address
};

// The request field and the agent's setting that ask for it.
inline constexpr char kTcpConnectionsEnv[] = "TAVIK_TCP_CONNECTIONS";

// "" (not asked), "close" or "keep"; anything else is refused with a text
// that names the value, escaped.
Result<TcpConnections> parseTcpConnections(const std::string &text);
const char *tcpConnectionsName(TcpConnections mode);

struct NetAddress {
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // text form
  int prefix = 0;
  friend bool operator==(const NetAddress &, const NetAddress &) = default;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<NetAddress> addresses;
  friend bool operator==(const NetInterface &, const NetInterface &) = default;
};

struct NetworkRecord {
  TcpConnections tcp = TcpConnections::kRefuse;
  // False for a container on the host's network: nothing of it is recorded
  // and nothing is set up on restore.
  bool own_namespace = true;
  std::vector<NetInterface> interfaces;
  friend bool operator==(const NetworkRecord &, const NetworkRecord &) = default;
};

// The interfaces of the network namespace of process `pid`, read on a
// thread of its own that enters that namespace.
Result<std::vector<NetInterface>> captureInterfaces(pid_t pid);

std::string networkToJson(const NetworkRecord &record);
// Refuses a record whose addresses or prefixes do not parse, so that what a
// restore hands to the system is always well-formed.
Result<NetworkRecord> networkFromJson(const std::string &text);

Error writeNetworkRecord(const std::string &location, const NetworkRecord &record);
// Empty when the location has no record (a checkpoint made before there
// was one).
Result<std::optional<NetworkRecord>> readNetworkRecord(const std::string &location);

}  // namespace tavik::shim
