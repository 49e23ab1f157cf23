// Address discovery against network namespaces made for the test (ip netns,
// a veth pair, ip addr), plus hook-driven failures the kernel will not give.
#include "pkg/shim/netns_ip.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/glog/glog.h"
#include "tests/support/run_command.h"

namespace tavik::shim {
namespace {

using tavik::testing::RunCommand;

// Returns the whole file, or an empty string when it cannot be opened; tests use it to search the
// log.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the calling thread's own namespace link rather than the process's, so it shows whether
// this thread was moved by setns. The result is empty when readlink fails.
std::string ThreadNetns() {
  char buf[256];
  ssize_t n = ::readlink("/proc/thread-self/ns/net", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Counts the entries of /proc/self/fd other than . and ..; the descriptor that opendir holds is
// counted each time, so two counts match when nothing else was left open.
int OpenFds() {
  int count = 0;
  DIR *dir = ::opendir("/proc/self/fd");
  while (dirent *e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Runs ip with the given arguments, allowing up to 20 seconds, and fails with the command's stderr
// on a nonzero status.
void Ip(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  tavik::testing::CommandOptions options;
  options.timeout_s = 20;
  auto r = RunCommand(argv, options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The pid entry and a trailing network entry whose path does not exist check that only the first
// network entry is used; opening the second would fail.
Spec SpecWithNetns(const std::string &path) {
  Spec spec;
  spec.has_linux = true;
  spec.namespaces = {{"pid", ""}, {"network", path}, {"network", "/nonexistent/second"}};
  return spec;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ActiveNetnsHooks() = DefaultNetnsHooks();
    name_ = "tavik-t" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    Ip({"netns", "add", name_});
    Ip({"-n", name_, "link", "set", "lo", "up"});
    path_ = "/run/netns/" + name_;
    log_ = "/tmp/" + name_ + ".log";
    glog::InitLog("[tavik-agent] ", log_);
    own_ns_ = ThreadNetns();
    fds_ = OpenFds();
  }
  void TearDown() override {
    // Resetting the hooks first means lambdas holding references to this test's locals are never
    // called again by later tests.
    ActiveNetnsHooks() = DefaultNetnsHooks();
    // Back in our own namespace, nothing left open, whatever the outcome.
    EXPECT_EQ(ThreadNetns(), own_ns_);
    EXPECT_EQ(OpenFds(), fds_);
    tavik::testing::CommandOptions options;
    options.timeout_s = 20;
    // The delete's status is ignored, so a namespace that setup never made only makes this command
    // fail.
    RunCommand({"ip", "netns", "del", name_}, options);
    ::unlink(log_.c_str());
    glog::InitLog("[tavik] ", "");
  }
  void AddVeth() {
    // Both ends of the veth pair stay inside the test namespace; only eth0 is brought up and given
    // addresses.
    Ip({"-n", name_, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"});
    Ip({"-n", name_, "link", "set", "eth0", "up"});
  }
  void Addr(const std::string &cidr) {
    std::vector<std::string> args{"-n", name_, "addr", "add", cidr, "dev", "eth0"};
    // Any cidr containing ':' is treated as IPv6 and added with nodad, which skips duplicate
    // address detection.
    if (cidr.find(':') != std::string::npos) args.push_back("nodad");
    Ip(args);
  }

  // Shared by all tests in the process, so each SetUp gets a new namespace name.
  static inline int counter_ = 0;
  std::string name_, path_, log_, own_ns_;
  int fds_ = 0;
};

TEST_F(NetnsTest, FirstAddressOfEachFamilyIsTaken) {
  AddVeth();
  Addr("10.1.2.3/24");
  Addr("192.168.77.5/24");  // a second IPv4 address: listed later, ignored
  // fe80::1 is link-local, not loopback, so it is accepted as the IPv6 half.
  Addr("fe80::1/64");

  auto got = getContainerNewIP("c1", SpecWithNetns(path_));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (AddressPair{"10.1.2.3", "fe80::1"}));
  // The %q in the log format quotes each address, as the expected text shows.
  EXPECT_NE(ReadAll(log_).find("getLocalIP result: IPv4=\"10.1.2.3\", IPv6=\"fe80::1\"\n"), std::string::npos)
      << ReadAll(log_);
}

TEST_F(NetnsTest, IPv6OnlyGivesAnEmptyIPv4Half) {
  AddVeth();
  Addr("2001:db8:0:0:1:0:0:1/64");
  auto got = getNetnsIP(path_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (AddressPair{"", "2001:db8::1:0:0:1"}));
}

TEST_F(NetnsTest, LoopbackOnlyIsAnError) {
  // With only lo up, every address is loopback, so getLocalIP fails and getContainerNewIP logs
  // that error and then returns it.
  auto got = getContainerNewIP("c1", SpecWithNetns(path_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to obtain any non-loopback IP address (no IPv4 or IPv6)");
  std::string log = ReadAll(log_);
  EXPECT_NE(log.find("getLocalIP failed: no valid IP address found\n"), std::string::npos) << log;
  EXPECT_NE(log.find("get ns ip fail: failed to obtain any non-loopback IP address (no IPv4 or IPv6)\n"),
            std::string::npos)
      << log;
}

TEST_F(NetnsTest, MissingNamespacePathFailsToOpen) {
  // The open fails before any switch, and its errno appears in the message in the form SysError
  // gives.
  auto got = getContainerNewIP("c1", SpecWithNetns("/run/netns/does-not-exist"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to open network namespace: open /run/netns/does-not-exist: no such file or directory");
}

TEST_F(NetnsTest, HostNetworkAndNewNamespaceAreSkipped) {
  Spec host;
  host.has_linux = true;
  host.namespaces = {{"pid", ""}, {"mount", ""}};
  // No network entry counts as host networking: the error is logged, and the result has no value
  // and no error.
  auto got = getContainerNewIP("c1", host);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  // The first network entry decides, even when its path is empty.
  Spec fresh = SpecWithNetns("");
  fresh.namespaces.push_back({"network", path_});
  got = getContainerNewIP("c2", fresh);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  std::string log = ReadAll(log_);
  EXPECT_NE(log.find("not support host network mode, err: network namespace not found for c1\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Container c2 with new network namespace , skipping IP setup\n"), std::string::npos) << log;
}

// A switch back that fails leaves only the worker thread behind in the
// container's namespace; the caller's thread never moved.
TEST_F(NetnsTest, FailedSwitchBackIsReportedAndTheCallerStaysHome) {
  AddVeth();
  Addr("10.1.2.3/24");
  int calls = 0;
  // The first setns call, the switch in, is let through; the second, the switch back, fails with
  // EPERM. TearDown then confirms that the test thread's namespace is unchanged.
  ActiveNetnsHooks().setns = [&](int fd, int type) {
    if (++calls == 2) {
      errno = EPERM;
      return -1;
    }
    return ::setns(fd, type);
  };
  auto got = getNetnsIP(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to restore original network namespace: setns /proc/self/ns/net: operation not permitted");
}

TEST_F(NetnsTest, HookFailuresAndCloseOrder) {
  std::vector<int> opened, closed;
  bool refuse_save = false;
  // Records each descriptor opened through the hook, so the close order and the matching of opens
  // to closes can be checked.
  ActiveNetnsHooks().open = [&](const char *path) {
    if (std::string(path) == "/proc/self/ns/net" && refuse_save) {
      errno = EMFILE;
      return -1;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    opened.push_back(fd);
    return fd;
  };
  ActiveNetnsHooks().close = [&](int fd) {
    closed.push_back(fd);
    return ::close(fd);
  };
  // Listing fails inside the namespace but the switch back succeeds, so the listing's own error
  // reaches the caller unchanged.
  ActiveNetnsHooks().listAddresses = [] { return Result<std::vector<InterfaceAddress>>(NewError("listing refused")); };

  auto got = getNetnsIP(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "listing refused");
  ASSERT_EQ(opened.size(), 2u);
  // saved is declared after target, so its wrapper is destroyed first.
  EXPECT_EQ(closed, (std::vector<int>{opened[1], opened[0]}));  // the saved one first

  // Now the first setns fails, so the worker stops before listing and never has to switch back.
  ActiveNetnsHooks().setns = [](int, int) {
    errno = EINVAL;
    return -1;
  };
  got = getNetnsIP(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to set network namespace: setns " + path_ + ": invalid argument");

  // The target opens, but saving the current namespace fails with EMFILE. The -1 is never closed,
  // while the target is, and TearDown's descriptor count confirms nothing stays open.
  refuse_save = true;
  got = getNetnsIP(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to save current network namespace: open /proc/self/ns/net: too many open files");
}

// Builds a listed address from text with inet_pton; passing mask false makes an entry that
// getLocalIP skips.
InterfaceAddress V4(const char *text, bool mask = true) {
  InterfaceAddress a;
  a.family = AF_INET;
  a.has_netmask = mask;
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

InterfaceAddress V6(const char *text, bool mask = true) {
  InterfaceAddress a;
  a.family = AF_INET6;
  a.has_netmask = mask;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

TEST(LocalIPTest, ListedAddressesToPair) {
  // An AF_PACKET entry with a netmask shows that other families are ignored even when they pass
  // the netmask check.
  InterfaceAddress packet;
  packet.family = AF_PACKET;
  packet.has_netmask = true;
  struct Case {
    const char *name;
    std::vector<InterfaceAddress> listed;
    AddressPair want;
  };
  const Case cases[] = {
      {"mapped IPv4 fills the IPv4 half", {V6("::1"), V6("::ffff:10.0.0.5"), V4("10.9.9.9")}, {"10.0.0.5", ""}},
      {"no netmask is skipped", {V4("10.0.0.1", false), V4("10.0.0.2")}, {"10.0.0.2", ""}},
      {"all of 127/8 and mapped loopback", {V4("127.3.4.5"), V6("::ffff:127.0.0.1"), V6("fd00::7")}, {"", "fd00::7"}},
      {"other families ignored",
       {packet, V4("172.16.0.9"), V6("2001:db8::1"), V6("2001:db8::2")},
       {"172.16.0.9", "2001:db8::1"}},
  };
  for (const Case &c : cases) {
    // c is captured by reference but read only by the getLocalIP call in the same iteration.
    ActiveNetnsHooks().listAddresses = [&] { return Result<std::vector<InterfaceAddress>>(c.listed); };
    auto got = getLocalIP();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // This test has no fixture, so it restores the default hooks itself for the tests that follow.
  ActiveNetnsHooks() = DefaultNetnsHooks();
}

TEST(LocalIPTest, IPv6TextFollowsRFC5952) {
  const std::pair<const char *, const char *> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  // Each input is parsed by inet_pton and formatted back; the last case shows uppercase input
  // printed in lowercase, since %x is used.
  for (auto [in, want] : cases) EXPECT_EQ(FormatIPv6(V6(in).bytes), want) << in;
}

}  // namespace
}  // namespace tavik::shim
