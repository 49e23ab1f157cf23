/*
 * Builds, stores and reloads the record of a container's network. captureInterfaces opens the
 * target process's network namespace file and runs ListInterfaces on a short-lived thread that
 * enters that namespace; ListInterfaces merges the per-address entries of getifaddrs into one
 * NetInterface per name. networkToJson and networkFromJson convert a NetworkRecord to ordered JSON
 * and back, and the reading side refuses an unknown TCP mode or any address ValidAddress rejects.
 * writeNetworkRecord and readNetworkRecord keep that JSON at the location's Network path, and a
 * missing file reads back as an empty optional rather than an error.
 */
#include "pkg/shim/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::shim {
namespace {

int PrefixOf(const sockaddr *mask) {
  if (mask == nullptr) return 0;
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

// getifaddrs yields one entry per address, so entries are merged by name, and interfaces keep the
// order of their first appearance. The caller uses the returned reference only before the next
// call, whose push_back may move the elements.
NetInterface &InterfaceNamed(std::vector<NetInterface> &list, const std::string &name) {
  for (auto &i : list) {
    if (i.name == name) return i;
  }
  list.push_back(NetInterface{name, false, false, {}});
  return list.back();
}

// The interfaces of the calling thread's namespace, in the order the
// system lists them.
Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", "");
  std::vector<NetInterface> out;
  for (ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface &iface = InterfaceNamed(out, it->ifa_name);
    // Each entry of the same name overwrites these flags.
    iface.up = (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry with no address still registers its interface, so an interface without addresses is
    // listed with an empty address list.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Entries of other families, such as the AF_PACKET link entries Linux lists, add no address.
      continue;
    }
    iface.addresses.push_back(NetAddress{family, text, PrefixOf(it->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

bool ValidAddress(const NetAddress &a) {
  unsigned char buf[16];
  if (a.family == AF_INET) return ::inet_pton(AF_INET, a.address.c_str(), buf) == 1 && a.prefix >= 0 && a.prefix <= 32;
  if (a.family == AF_INET6) {
    return ::inet_pton(AF_INET6, a.address.c_str(), buf) == 1 && a.prefix >= 0 && a.prefix <= 128;
  }
  return false;
}

}  // namespace

Result<TcpConnections> parseTcpConnections(const std::string &text) {
  // The empty text is what tcpConnectionsName writes for kRefuse, so each mode reads back as
  // itself.
  if (text.empty()) return TcpConnections::kRefuse;
  if (text == "close") return TcpConnections::kClose;
  if (text == "keep") return TcpConnections::kKeep;
  return Errorf("invalid tcp connections: %q: want close or keep", text);
}

const char *tcpConnectionsName(TcpConnections mode) {
  switch (mode) {
    case TcpConnections::kClose:
      return "close";
    case TcpConnections::kKeep:
      return "keep";
    case TcpConnections::kRefuse:
      break;
  }
  return "";
}

Result<std::vector<NetInterface>> captureInterfaces(pid_t pid) {
  const std::string path = Sprintf("/proc/%d/ns/net", static_cast<long long>(pid));
  osutil::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return SysError("open", path);
  // setns changes the calling thread only: a thread of its own enters the
  // namespace and ends there, so the agent's thread never leaves its own.
  Result<std::vector<NetInterface>> result = NewError("no result");
  try {
    // The lambda captures by reference; join returns before the try ends, so ns and result are
    // still alive while it runs.
    std::thread([&] {
      if (::setns(ns.get(), CLONE_NEWNET) != 0) {
        result = SysError("setns", path);
        return;
      }
      result = ListInterfaces();
    }).join();
  } catch (const std::system_error &e) {
    return Errorf("start a thread to read the network of pid %d: %s", static_cast<long long>(pid), e.what());
  }
  return result;
}

std::string networkToJson(const NetworkRecord &record) {
  nlohmann::ordered_json doc;
  doc["tcp_connections"] = tcpConnectionsName(record.tcp);
  doc["own_namespace"] = record.own_namespace;
  doc["interfaces"] = nlohmann::ordered_json::array();
  for (const auto &i : record.interfaces) {
    nlohmann::ordered_json iface;
    iface["name"] = i.name;
    iface["up"] = i.up;
    iface["loopback"] = i.loopback;
    iface["addresses"] = nlohmann::ordered_json::array();
    for (const auto &a : i.addresses) {
      iface["addresses"].push_back(
          {{"family", a.family == AF_INET6 ? "inet6" : "inet"}, {"address", a.address}, {"prefix", a.prefix}});
    }
    doc["interfaces"].push_back(std::move(iface));
  }
  // dump(1) indents each level by one space; the trailing newline ends the file.
  return doc.dump(1) + "\n";
}

Result<NetworkRecord> networkFromJson(const std::string &text) {
  NetworkRecord record;
  try {
    auto doc = nlohmann::json::parse(text);
    // A missing field reads as "", that is kRefuse.
    auto tcp = parseTcpConnections(doc.value("tcp_connections", std::string()));
    if (!tcp.ok()) return tcp.error();
    record.tcp = *tcp;
    // A record without this field counts as a container with its own namespace.
    record.own_namespace = doc.value("own_namespace", true);
    for (const auto &i : doc.value("interfaces", nlohmann::json::array())) {
      NetInterface iface;
      // at throws when "name" is missing; the throw ends in the catch below like every other JSON
      // error.
      iface.name = i.at("name").get<std::string>();
      iface.up = i.value("up", false);
      iface.loopback = i.value("loopback", false);
      for (const auto &a : i.value("addresses", nlohmann::json::array())) {
        const std::string family = a.at("family").get<std::string>();
        // An unknown family name becomes -1, which ValidAddress refuses.
        NetAddress addr{family == "inet6"  ? AF_INET6
                        : family == "inet" ? AF_INET
                                           : -1,
                        a.at("address").get<std::string>(), a.at("prefix").get<int>()};
        if (!ValidAddress(addr)) {
          return Errorf("invalid address %q/%d (%s) of interface %q", addr.address, addr.prefix, family, iface.name);
        }
        iface.addresses.push_back(std::move(addr));
      }
      record.interfaces.push_back(std::move(iface));
    }
  } catch (const nlohmann::json::exception &e) {
    return NewError(e.what());
  }
  return record;
}

Error writeNetworkRecord(const std::string &location, const NetworkRecord &record) {
  return osutil::WriteFile(layout::Location(location).Network(), networkToJson(record), 0640);
}

Result<std::optional<NetworkRecord>> readNetworkRecord(const std::string &location) {
  const std::string path = layout::Location(location).Network();
  struct stat st {};
  // Only ENOENT counts as no record; any other lstat failure falls through to ReadFile, which
  // reports its own error.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<NetworkRecord>();
  auto text = osutil::ReadFile(path);
  if (!text.ok()) return text.error();
  auto record = networkFromJson(*text);
  if (!record.ok()) return Errorf("network record %s: %v", path, record.error());
  return std::optional<NetworkRecord>(std::move(*record));
}

}  // namespace tavik::shim
