/*
 * Finds a container's addresses. The spec names its network namespace, a worker thread switches
 * into it, lists the interface addresses there and switches back. The listing is then reduced to
 * the first usable IPv4 and IPv6 address, each rendered as text. Every system operation goes
 * through one process-wide set of hooks, and descriptors are wrapped so each close also passes
 * through the close hook. getContainerNewIP reads the namespace path, getNetnsIP does the switch,
 * and getLocalIP picks and formats the addresses of whatever namespace the calling thread is in.
 */
#include "pkg/shim/netns_ip.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "pkg/glog/glog.h"

namespace tavik::shim {
namespace {

constexpr int kNewNet = 0x40000000;  // CLONE_NEWNET

// Closes through the hook so that tests see every descriptor go.
class HookFd {
 public:
  explicit HookFd(int fd) : fd_(fd) {}
  HookFd(const HookFd &) = delete;
  HookFd &operator=(const HookFd &) = delete;
  // A negative descriptor, which is what a failed open returns, is never passed to the close hook,
  // so only real descriptors are counted as closed.
  ~HookFd() {
    if (fd_ >= 0) ActiveNetnsHooks().close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies each listed entry into an InterfaceAddress and drops entries with no address. Families
// other than IPv4 and IPv6 keep all-zero bytes but are still returned with their family, so the
// caller can skip them.
Result<std::vector<InterfaceAddress>> SystemAddresses() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", "");
  std::vector<InterfaceAddress> out;
  for (ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress addr;
    addr.family = it->ifa_addr->sa_family;
    addr.has_netmask = it->ifa_netmask != nullptr;
    if (addr.family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
      std::memcpy(addr.bytes.data(), &in->sin_addr, 4);
    } else if (addr.family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(it->ifa_addr);
      std::memcpy(addr.bytes.data(), &in6->sin6_addr, 16);
    }
    out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

std::string FormatIPv4(const std::uint8_t *b) { return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

// True for ::ffff:a.b.c.d, which is ten zero bytes followed by two 0xff bytes; the embedded IPv4
// address then sits in bytes 12 to 15.
bool IsIPv4Mapped(const std::array<std::uint8_t, 16> &b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

// Only ::1 matches, fifteen zero bytes and a final 1; link-local and every other address pass.
bool IsIPv6Loopback(const std::array<std::uint8_t, 16> &b) {
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

}  // namespace

NetnsHooks DefaultNetnsHooks() {
  NetnsHooks hooks;
  hooks.open = [](const char *path) { return ::open(path, O_RDONLY | O_CLOEXEC); };
  hooks.close = [](int fd) { return ::close(fd); };
  hooks.setns = [](int fd, int nstype) { return ::setns(fd, nstype); };
  hooks.listAddresses = SystemAddresses;
  return hooks;
}

NetnsHooks &ActiveNetnsHooks() {
  // Built once, on the first call. Assigning through the returned reference replaces the hooks for
  // every later caller in the process; tests use this to inject failures and to restore the
  // defaults.
  static NetnsHooks hooks = DefaultNetnsHooks();
  return hooks;
}

// Builds eight big-endian 16-bit groups, picks one zero run to compress, then prints the groups in
// lowercase hex without leading zeros.
std::string FormatIPv6(const std::array<std::uint8_t, 16> &bytes) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero groups, the first of equal ones.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict > keeps the earlier of two equal runs, and a lone zero group is never compressed.
    // For 2001:db8:0:0:1:0:0:1 the runs start at groups 2 and 5, both of length 2, so best=2 and
    // the text is 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Emitting "::" and skipping the rest of the run leaves out ending in ':', so the next group
    // gets no separator of its own. An all-zero address yields just "::", and 1:0:0:0:0:0:0:0
    // yields "1::".
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", groups[i]);
  }
  return out;
}

Result<AddressPair> getLocalIP() {
  auto listed = ActiveNetnsHooks().listAddresses();
  if (!listed.ok()) return listed.error();
  AddressPair pair;
  for (const InterfaceAddress &addr : *listed) {
    if (!addr.has_netmask) continue;
    if (addr.family == AF_INET) {
      if (addr.bytes[0] == 127) continue;
      if (pair.ipv4.empty()) pair.ipv4 = FormatIPv4(addr.bytes.data());
    } else if (addr.family == AF_INET6) {
      if (IsIPv4Mapped(addr.bytes)) {
        if (addr.bytes[12] == 127) continue;
        if (pair.ipv4.empty()) pair.ipv4 = FormatIPv4(addr.bytes.data() + 12);
        continue;
      }
      if (IsIPv6Loopback(addr.bytes)) continue;
      if (pair.ipv6.empty()) pair.ipv6 = FormatIPv6(addr.bytes);
    }
  }
  // A pair with one empty half is still a success; only when both halves are empty is it an error.
  if (pair.ipv4.empty() && pair.ipv6.empty()) {
    glog::Infof("getLocalIP failed: no valid IP address found");
    return NewError("failed to obtain any non-loopback IP address (no IPv4 or IPv6)");
  }
  glog::Infof("getLocalIP result: IPv4=%q, IPv6=%q", pair.ipv4, pair.ipv6);
  return pair;
}

// The target is opened before the current namespace is saved, so a bad path fails without ever
// touching /proc/self/ns/net.
Result<AddressPair> getNetnsIP(const std::string &path) {
  NetnsHooks &hooks = ActiveNetnsHooks();
  HookFd target(hooks.open(path.c_str()));
  if (target.get() < 0) return Errorf("failed to open network namespace: %v", SysError("open", path));
  // Declared after `target`, so it is closed first.
  HookFd saved(hooks.open("/proc/self/ns/net"));
  if (saved.get() < 0) {
    return Errorf("failed to save current network namespace: %v", SysError("open", "/proc/self/ns/net"));
  }

  // The switch, the listing and the switch back happen on a thread of their
  // own: nothing else can run on it while it sits in the container's
  // namespace, and if the switch back fails it simply ends there.
  Result<AddressPair> result = NewError("network namespace worker did not run");
  // Captures by reference, so result, target, saved and path must outlive the worker; the join
  // right after the thread starts guarantees that.
  auto work = [&] {
    if (hooks.setns(target.get(), kNewNet) != 0) {
      result = Errorf("failed to set network namespace: %v", SysError("setns", path));
      return;
    }
    Result<AddressPair> found = getLocalIP();
    // A failed switch back discards the addresses already found, so the caller sees only the
    // restore error.
    if (hooks.setns(saved.get(), kNewNet) != 0) {
      result = Errorf("failed to restore original network namespace: %v", SysError("setns", "/proc/self/ns/net"));
      return;
    }
    result = std::move(found);
  };
  // std::thread reports a failure to start by throwing std::system_error; it is turned into an
  // error here, and both descriptors are still closed by their wrappers.
  try {
    std::thread(work).join();
  } catch (const std::system_error &e) {
    return Errorf("failed to start the network namespace worker: %s", e.what());
  }
  return result;
}

// Only the first network entry is consulted, even when its path is empty and a later entry has
// one.
Result<std::string> getContainerNetns(const std::string &id, const Spec &spec) {
  for (const SpecNamespace &ns : spec.namespaces) {
    if (ns.type == "network") return ns.path;
  }
  return Errorf("network namespace not found for %s", id);
}

// A spec with no network entry is read as host networking, and an empty path as a namespace that
// runc creates. Both give an empty optional and no error; only a failure inside getNetnsIP is
// returned as an error.
Result<std::optional<AddressPair>> getContainerNewIP(const std::string &id, const Spec &spec) {
  auto path = getContainerNetns(id, spec);
  if (!path.ok()) {
    glog::Infof("not support host network mode, err: %v", path.error());
    return std::optional<AddressPair>();
  }
  if (path->empty()) {
    glog::Infof("Container %s with new network namespace , skipping IP setup", id);
    return std::optional<AddressPair>();
  }
  auto pair = getNetnsIP(*path);
  if (!pair.ok()) {
    glog::Infof("get ns ip fail: %v", pair.error());
    return pair.error();
  }
  return std::optional<AddressPair>(std::move(*pair));
}

}  // namespace tavik::shim
