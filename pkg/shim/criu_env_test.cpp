/*
 * Tests for CRIU log-level parsing, for the /dev/shm mount lookup, and for the entries
 * runtimeClient::buildCkptEnv adds to the environment runc inherits. LoggedTest sends glog to a
 * file in a fresh temporary directory, so a test can read back what was logged. It also unsets
 * four of the CRIU variables from the process environment. ChildEnv rebuilds the environment runc
 * would receive by merging the agent's environment with the built entries.
 */
#include "pkg/shim/criu_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/spawn.h"
#include "pkg/shim/runtime_client.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    glog::InitLog("[test] ", dir_ + "/test.log");
    // With these unset, the Getenv checks after buildCkptEnv can only see a value that the build
    // itself put into the process environment.
    for (const char *name : {kCriuCallByTavik, kCriuLogLevel, kLinkRemapSrc, kLinkRemapDst}) ::unsetenv(name);
  }
  void TearDown() override { glog::InitLog("[test] ", ""); }
  std::string Log() { return osutil::ReadFile(dir_ + "/test.log").value(); }

  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(LoggedTest, LogLevelNormalisation) {
  struct Case {
    std::string raw, want;
    bool logged;
  };
  // Zero-padded or signed values inside 0 to 4, such as "03" and "-0", stay as written. "5", "-1",
  // padded text and the 23-digit overflow each give "1" plus a log line.
  const Case cases[] = {
      {"", "1", false},    {"0", "0", false},    {"4", "4", false},
      {"03", "03", false}, {"+3", "+3", false},  {"04", "04", false},
      {"-0", "-0", false}, {"5", "1", true},     {"-1", "1", true},
      {"1.5", "1", true},  {"debug", "1", true}, {" 3", "1", true},
      {"3 ", "1", true},   {"+", "1", true},     {"99999999999999999999999", "1", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    // Only the log text appended by this one call is compared, so earlier cases cannot satisfy or
    // spoil the check.
    std::size_t before = Log().size();
    EXPECT_EQ(parseCRIULogLevel(c.raw), c.want);
    std::string added = Log().substr(before);
    if (c.logged) {
      EXPECT_NE(added.find("Invalid CRIU_LOG_LEVEL '" + c.raw + "', falling back to default '1'"), std::string::npos);
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST(FindDevShmMountSourceTest, FirstHostBackedDevShm) {
  EXPECT_EQ(findDevShmMountSource({}), "");
  // A tmpfs source of "shm" holds no "/", so it is not host-backed and the result is empty.
  EXPECT_EQ(findDevShmMountSource({{"/proc", "proc", "proc", {}}, {"/dev/shm", "tmpfs", "shm", {}}}), "");
  // The first host-backed mount wins, so "/second" is ignored.
  EXPECT_EQ(findDevShmMountSource({{"/dev/shm", "tmpfs", "shm", {}},
                                   {"/dev/shm", "bind", "/var/lib/sandboxes/abc/shm", {}},
                                   {"/dev/shm", "bind", "/second", {}}}),
            "/var/lib/sandboxes/abc/shm");
  // The destination must be exactly "/dev/shm": a trailing slash or the parent "/dev" does not
  // match.
  EXPECT_EQ(findDevShmMountSource({{"/dev/shm/", "bind", "/x", {}}, {"/dev", "bind", "/y", {}}}), "");
}

// What runc, and so CRIU, sees: the agent's environment, then the entries,
// the last of a name winning.
std::vector<std::string> ChildEnv(const runtimeClient &rc, const std::vector<std::string> &entries) {
  std::vector<std::string> env = rc.env;
  env.insert(env.end(), entries.begin(), entries.end());
  // For a repeated name, the last entry supplies both the value and the position. For example,
  // "CRIU_LOG_LEVEL=debug" from rc.env gives way to "CRIU_LOG_LEVEL=1", placed after
  // CRIU_CALL_BY_TAVIK.
  return process::DedupEnv(env);
}

TEST_F(LoggedTest, CkptEnvWithRemap) {
  runtimeClient rc;
  rc.env = {"PATH=/bin", "CRIU_LOG_LEVEL=debug"};
  rc.conSpec = Spec{};
  rc.conSpec->mounts = {{"/dev/shm", "tmpfs", "shm", {}}, {"/dev/shm", "bind", "/var/lib/sb/shm", {}}};
  auto entries = rc.buildCkptEnv("/data/ckpt/c1/");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // DST is the checkpoint path with "/rootfs-external-diff.tar" appended as-is, so the path's
  // trailing slash yields "//".
  EXPECT_EQ(ChildEnv(rc, *entries), (std::vector<std::string>{
                                        "PATH=/bin",
                                        "CRIU_CALL_BY_TAVIK=1",
                                        "CRIU_LOG_LEVEL=1",
                                        "SNAPSHOT_LINK_REMAP_SRC=/var/lib/sb/shm",
                                        "SNAPSHOT_LINK_REMAP_DST=/data/ckpt/c1//rootfs-external-diff.tar",
                                    }));
  // The agent's own environment is never the channel.
  EXPECT_EQ(osutil::Getenv(kCriuCallByTavik), "");
  EXPECT_EQ(osutil::Getenv(kLinkRemapSrc), "");
  std::string log = Log();
  std::size_t pos = 0;
  for (const char *line : {"CRIU_CALL_BY_TAVIK=1", "Invalid CRIU_LOG_LEVEL 'debug'", "CRIU_LOG_LEVEL has been set to 1",
                           "Set SNAPSHOT_LINK_REMAP_SRC=/var/lib/sb/shm,SNAPSHOT_LINK_REMAP_DST="
                           "/data/ckpt/c1//rootfs-external-diff.tar"}) {
    SCOPED_TRACE(line);
    // The search resumes at the previous match, so the four lines must appear in this order.
    pos = log.find(line, pos);
    ASSERT_NE(pos, std::string::npos);
  }
}

TEST_F(LoggedTest, CkptEnvWithoutRemapKeepsInheritedValues) {
  runtimeClient rc;
  rc.env = {"CRIU_LOG_LEVEL=04", "SNAPSHOT_LINK_REMAP_SRC=/inherited"};
  rc.conSpec = Spec{};
  auto entries = rc.buildCkptEnv("/l");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // With no host-backed /dev/shm, no remap entries are added, and the inherited SRC passes through
  // unchanged.
  EXPECT_EQ(ChildEnv(rc, *entries), (std::vector<std::string>{"SNAPSHOT_LINK_REMAP_SRC=/inherited",
                                                              "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=04"}));
  EXPECT_NE(Log().find("Skipping /dev/shm remap: no external shm mountpoint found"), std::string::npos);
}

TEST_F(LoggedTest, CkptEnvFailures) {
  runtimeClient rc;
  EXPECT_EQ(rc.buildCkptEnv("/l").error().message(), "container spec (conSpec) is nil");
  EXPECT_EQ(Log(), "");

  rc.conSpec = Spec{};
  // The source contains an embedded NUL byte, which makes the build fail with the error checked
  // below.
  rc.conSpec->mounts = {{"/dev/shm", "bind", std::string("/a\0b", 4), {}}};
  auto entries = rc.buildCkptEnv("/l");
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message(), "setenv: invalid argument");
  EXPECT_NE(Log().find("Failed to set SNAPSHOT_LINK_REMAP_SRC="), std::string::npos);
}

}  // namespace
}  // namespace tavik::shim
