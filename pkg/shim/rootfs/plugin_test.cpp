// The agent's own path to the containerd backend: the plug-in found beside
// the running program and loaded with dlopen, its log lines in the agent's
// log file. This binary links none of the plug-in's code itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pkg/glog/glog.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/rootfs/rootfs_testutil.h"
#include "tests/support/containerd_fixture.h"

namespace tavik::rootfs {
namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

using tavik::testing::ContainerdFixture;
using tavik::testing::UniqueName;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PluginTest, CheckpointAndRestoreThroughThePlugin) {
  auto containerd = ContainerdFixture::Start();
  ASSERT_TRUE(containerd.ok()) << containerd.error().message();
  const std::string ns = UniqueName("ns"), base = UniqueName("base"), child = UniqueName("child");
  const std::string dir = "/tmp/" + UniqueName("plugin");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto ctr = [&](const std::vector<std::string> &args) {
    auto out = (*containerd)->CtrOk(args, ns);
    EXPECT_TRUE(out.ok()) << out.error().message();
  };
  ctr({"snapshots", "prepare", base + "-a", ""});
  ctr({"snapshots", "commit", base, base + "-a"});
  ctr({"snapshots", "prepare", child, base});

  const std::string log = dir + "/agent.log";
  glog::InitLog("[tavik-agent] ", log);
  Error preload = Preload();
  ASSERT_FALSE(preload) << preload.message();
  auto backend = GetRootfsSnaptshot("containerd", (*containerd)->socket());

  // A container that changed nothing: the end-of-archive marker alone.
  auto digest = backend->Checkpoint(dir, child, ns, kNoDeadline);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, "sha256:5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef");
  EXPECT_EQ(ReadAll(dir + "/rootfs-diff.tar"), std::string(1024, '\0'));

  // Errors come back as their text.
  auto missing = backend->Checkpoint(dir, "nope", ns, kNoDeadline);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "snapshot nope does not exist: not found");

  // The deadline crosses the plug-in boundary: one already passed stops the
  // export at once (it must not read as "no deadline").
  auto late = backend->Checkpoint(dir, child, ns, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("the frozen deadline passed"), std::string::npos) << late.error().message();

  // Restore applies location/rootfs-diff.tar.
  testutil::RawTar tar;
  tar.Add("etc/", '5', "", "", 0755);
  tar.Add("etc/hello", '0', "hi\n", "", 0640);
  ASSERT_FALSE(testutil::WriteString(dir + "/rootfs-diff.tar", tar.Finish()));
  const std::string target = dir + "/rootfs";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // Only beside its digest, hashed through the plug-in as well.
  auto hashed = HashFile(dir + "/rootfs-diff.tar");
  ASSERT_TRUE(hashed.ok()) << hashed.error().message();
  EXPECT_EQ(hashed->size, static_cast<std::int64_t>(ReadAll(dir + "/rootfs-diff.tar").size()));
  EXPECT_TRUE(backend->Restore(dir, target, ""));
  EXPECT_FALSE(std::filesystem::exists(target + "/etc"));
  ASSERT_FALSE(testutil::WriteString(dir + "/rootfs-diff.digest", hashed->sha256));
  ASSERT_FALSE(backend->Restore(dir, target, ""));
  EXPECT_EQ(ReadAll(target + "/etc/hello"), "hi\n");
  Error err = backend->Restore(dir + "/absent", target, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            dir + "/absent/rootfs-diff.digest is missing: the rootfs changes cannot be verified, nothing applied");

  // The plug-in's lines reach the agent's log with the plug-in's own file
  // and line.
  std::string lines = ReadAll(log);
  EXPECT_NE(lines.find("[tavik-agent] "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" export.cpp:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Diff written successfully, digest: sha256:5f70bf18"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Cannot get snapshot info, error: snapshot nope does not exist: not found"), std::string::npos);
  EXPECT_NE(lines.find(" apply.cpp:"), std::string::npos) << lines;
  glog::InitLog("[tavik] ", "");
  (void)tavik::testing::UnmountBelow(dir);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::rootfs
