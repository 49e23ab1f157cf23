/*
 * Tests the network record's TCP mode parsing, its round trip through a location, its refusal of
 * bad input, the capture of a live namespace and the ip batch built from a record, then the
 * explanation a failed restore gets when a volume's file changed. SampleRecord is the shared
 * fixture: a loopback with both default addresses and two extra ones, plus an eth0 that the batch
 * is expected to leave out.
 */
#include "pkg/shim/network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/osutil/osutil.h"
#include "pkg/shim/network_setup.h"
#include "pkg/shim/restore_volume.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

// kKeep and a non-loopback interface make this differ from a default record in every field that
// round-trips.
NetworkRecord SampleRecord() {
  NetworkRecord r;
  r.tcp = TcpConnections::kKeep;
  r.interfaces = {
      {"lo",
       true,
       true,
       {{AF_INET, "127.0.0.1", 8}, {AF_INET, "10.9.9.9", 32}, {AF_INET6, "::1", 128}, {AF_INET6, "fd00::7", 128}}},
      {"eth0", true, false, {{AF_INET, "172.17.0.5", 16}}},
  };
  return r;
}

TEST(TcpConnectionsTest, AcceptsCloseAndKeepOnly) {
  EXPECT_EQ(parseTcpConnections("").value(), TcpConnections::kRefuse);
  EXPECT_EQ(parseTcpConnections("close").value(), TcpConnections::kClose);
  EXPECT_EQ(parseTcpConnections("keep").value(), TcpConnections::kKeep);
  // Near misses: wrong case, a leading space, an unknown word and a trailing newline. Each is
  // refused with the value quoted in the message.
  for (const char *bad : {"Close", " keep", "established", "keep\n"}) {
    auto mode = parseTcpConnections(bad);
    ASSERT_FALSE(mode.ok()) << bad;
    EXPECT_EQ(mode.error().message(), "invalid tcp connections: " + Quote(bad) + ": want close or keep");
  }
}

TEST(NetworkRecordTest, RoundTripsThroughTheLocation) {
  testing::TempDir dir;
  // An empty directory has no record file, which reads as success with an empty optional.
  auto none = readNetworkRecord(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a checkpoint without a record";
  ASSERT_FALSE(writeNetworkRecord(dir.path(), SampleRecord()));
  auto back = readNetworkRecord(dir.path());
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // The defaulted operator== compares every field, so interface and address order must survive the
  // round trip.
  EXPECT_EQ(**back, SampleRecord());
}

TEST(NetworkRecordTest, RefusesWhatCouldNotBeHandedToTheSystem) {
  // In order: an unknown TCP mode, an octet of 999, prefix 33 for IPv4, IPv6 text labelled inet,
  // trailing words after an address, an unknown family, an interface without a name, and text that
  // is not JSON.
  const char *bad[] = {
      R"({"tcp_connections":"drop"})",
      R"({"interfaces":[{"name":"lo","addresses":[{"family":"inet","address":"10.0.0.999","prefix":8}]}]})",
      R"({"interfaces":[{"name":"lo","addresses":[{"family":"inet","address":"10.0.0.1","prefix":33}]}]})",
      R"({"interfaces":[{"name":"lo","addresses":[{"family":"inet","address":"fd00::1","prefix":64}]}]})",
      R"({"interfaces":[{"name":"lo","addresses":[{"family":"inet6","address":"fd00::1 dev eth0","prefix":64}]}]})",
      R"({"interfaces":[{"name":"lo","addresses":[{"family":"ipx","address":"1","prefix":1}]}]})",
      R"({"interfaces":[{"addresses":[]}]})",
      "not json",
  };
  for (const char *text : bad) EXPECT_FALSE(networkFromJson(text).ok()) << text;
}

TEST(NetworkRecordTest, CapturesTheLoopbackOfAProcessNamespace) {
  auto interfaces = captureInterfaces(::getpid());
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const NetInterface &i) { return i.loopback; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->name, "lo");
  if (lo->up) {
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), NetAddress{AF_INET, "127.0.0.1", 8}),
              lo->addresses.end());
  }
  // This pid lies above the kernel's largest pid limit of 2^22, so opening its /proc namespace
  // file fails.
  EXPECT_FALSE(captureInterfaces(0x7ffffff0).ok()) << "no such process";
}

TEST(NetworkBatchTest, LoopbackUpWithItsOwnAddressesOnly) {
  // Even without a record, the loopback is brought up.
  EXPECT_EQ(networkBatch(std::nullopt), "link set dev lo up\n");
  // The two addresses every loopback has come with it; eth0 belongs to the
  // new namespace's own set-up.
  EXPECT_EQ(networkBatch(SampleRecord()),
            "link set dev lo up\n"
            "address replace 10.9.9.9/32 dev lo\n"
            "address replace fd00::7/128 dev lo\n");
}

TEST(RestoreVolumeTest, NamesTheVolumeAndHostFileOfCriusLine) {
  // The relative path in CRIU's line becomes an absolute path in the container, and a line that
  // names no file gives "".
  EXPECT_EQ(criuLineFile("Error (criu/files-reg.c:2175): File data/held.txt has bad size 14 (expect 16)"),
            "/data/held.txt");
  EXPECT_EQ(criuLineFile("Error (criu/files-reg.c:2353): Can't open file srv/a/b on restore: No such file"),
            "/srv/a/b");
  EXPECT_EQ(criuLineFile("Error (criu/cr-restore.c:2331): Restoring FAILED."), "");

  Spec spec;
  // Only bind mounts count as volumes; "/data/deep/" with its trailing slash must still match
  // paths under it.
  spec.mounts = {{"/proc", "proc", "proc", {}},
                 {"/data", "bind", "/vol/data", {"rbind", "rw"}},
                 {"/data/deep/", "none", "/vol/deep", {"bind"}},
                 {"/database", "bind", "/vol/db", {"rbind"}}};
  EXPECT_EQ(volumeHolding(spec, "/data/x")->source, "/vol/data");
  EXPECT_EQ(volumeHolding(spec, "/data/deep/x")->source, "/vol/deep") << "the deepest mount holds it";
  EXPECT_EQ(volumeHolding(spec, "/database")->source, "/vol/db");
  EXPECT_FALSE(volumeHolding(spec, "/proc/1/status")) << "not a bind mount";
  EXPECT_FALSE(volumeHolding(spec, "/dat")) << "a prefix of the text is not a parent";

  Error runc = NewError("exit status 1");
  const std::string line = "Error (criu/files-reg.c:2175): File data/deep/f has bad size 1 (expect 2)";
  // The message is runc's own error, then a line naming the volume, the host file, the container
  // path and CRIU's line.
  Error err = explainVolumeFailure(runc, spec, line);
  EXPECT_EQ(err.message(),
            "exit status 1\nvolume /vol/deep (mounted at /data/deep) is not part of the checkpoint and its file "
            "/vol/deep/f (/data/deep/f in the container) is missing or changed since: " +
                line);
  // A file under no volume leaves runc's error as it was.
  EXPECT_EQ(explainVolumeFailure(runc, spec, "Error (x): File etc/passwd has bad size 1 (expect 2)"), runc);
}

}  // namespace
}  // namespace tavik::shim
