// Discovery of a restored container's new address: the first non-loopback
// IPv4 and IPv6 address inside the network namespace named by its spec.
//
// The namespace switch (setns) changes only the calling thread, so it runs on
// a thread started for that work alone and joined afterwards: the caller's
// thread never leaves its namespace, and a thread whose switch back failed
// ends without running anything else.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

// IPv4 in dotted-decimal form, IPv6 in RFC 5952 text form; either may be
// empty, not both when returned without error.
struct AddressPair {
  std::string ipv4;
  std::string ipv6;
  friend bool operator==(const AddressPair &, const AddressPair &) = default;
};

// One address of an interface as the system lists it.
struct InterfaceAddress {
  int family = AF_UNSPEC;                // AF_INET, AF_INET6 or anything else
  std::array<std::uint8_t, 16> bytes{};  // 4 bytes for AF_INET, 16 for AF_INET6
  bool has_netmask = false;
};

// The system operations address discovery goes through; tests replace them
// to reach failures the kernel will not produce on demand. Each returns -1
// and sets errno on failure, like the system call it stands for.
struct NetnsHooks {
  std::function<int(const char *path)> open;  // read-only, close-on-exec
  std::function<int(int fd)> close;
  std::function<int(int fd, int nstype)> setns;
  std::function<Result<std::vector<InterfaceAddress>>()> listAddresses;
};

// The process-wide hooks, holding the system operations by default.
NetnsHooks &ActiveNetnsHooks();
NetnsHooks DefaultNetnsHooks();

// The path of the first "network" entry of linux.namespaces (possibly empty);
// "network namespace not found for <id>" without one.
Result<std::string> getContainerNetns(const std::string &id, const Spec &spec);

// No pair (and no error) for a container on the host's network or in a new
// namespace that runc makes; otherwise the pair found in its namespace.
Result<std::optional<AddressPair>> getContainerNewIP(const std::string &id, const Spec &spec);

// The pair found inside the namespace at `path`.
Result<AddressPair> getNetnsIP(const std::string &path);

// The pair found in the calling thread's namespace.
Result<AddressPair> getLocalIP();

// RFC 5952 text of a 16-byte IPv6 address.
std::string FormatIPv6(const std::array<std::uint8_t, 16> &bytes);

}  // namespace tavik::shim
