/*
 * Picks a rootfs backend by exact, case-sensitive engine name from a fixed table of constructors,
 * falling back to containerd on its default socket.
 */
#include "pkg/shim/rootfs/rootfs.h"

#include <functional>
#include <map>

#include "pkg/glog/glog.h"

namespace tavik::rootfs {
namespace {

constexpr char kDefaultSocket[] = "/run/containerd/containerd.sock";

using Constructor = std::function<std::unique_ptr<RootfsSnapshot>(const std::string &socket)>;

// Filled once, on first use, and never changed.
const std::map<std::string, Constructor> &Registry() {
  static const std::map<std::string, Constructor> registry = {
      {"containerd", NewContainerdRootfs},
      {"mock", NewMockRootfs},
  };
  return registry;
}

}  // namespace

std::unique_ptr<RootfsSnapshot> GetRootfsSnaptshot(const std::string &engine, const std::string &socket) {
  auto found = Registry().find(engine);
  // An unknown name also drops the given socket: "Mock" is logged and connects to kDefaultSocket.
  if (found != Registry().end()) return found->second(socket);
  glog::Infof("invalid engine config: %s, ignore error and use default containerd rootfs", engine);
  return NewContainerdRootfs(kDefaultSocket);
}

}  // namespace tavik::rootfs
