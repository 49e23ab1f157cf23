// Restore on create through containerd: a private containerd whose runc shim
// runs the agent in runc's place (`ctr run --runc-binary`). A plain run is
// passed through to runc; a run whose environment names a checkpoint taken
// through the agent restores the container. Runs in a private mount
// namespace: /run/containerd, /etc and /var/run/tavik are the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using testing::CommandOptions;
using testing::CommandResult;

std::string AgentPath() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent"; }

class RestoreContainerdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    // containerd, its shims, runc and CRIU all inherit this PATH.
    old_path_ = osutil::Getenv("PATH");
    ::setenv("PATH", ("/opt/tavik-criu/bin:" + old_path_).c_str(), 1);
    auto started = testing::ContainerdFixture::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    containerd_ = std::move(*started);
    ns_ = testing::UniqueName("tavik-rs");
    ASSERT_FALSE(testing::ImportBusyboxImage(*containerd_, ns_));
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd_->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\"}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));
    id_ = testing::UniqueName("ctr");
    location_ = containerd_->dir() + "/ckpt-" + id_;
  }
  void TearDown() override {
    if (containerd_) {
      RemoveContainer();
      (void)containerd_->Stop();  // teardown: a failure to stop shows in the next test
    }
    ::unlink("/etc/tavik-agent.json");
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void RemoveContainer() {
    containerd_->Ctr({"task", "rm", "-f", id_}, ns_, 30);
    containerd_->Ctr({"containers", "rm", id_}, ns_, 30);
  }

  Result<std::string> Run(const std::vector<std::string> &env) {
    std::vector<std::string> args{"run", "-d", "--null-io", "--runc-binary", AgentPath()};
    for (const auto &e : env) {
      args.push_back("--env");
      args.push_back(e);
    }
    args.insert(args.end(), {testing::kBusyboxImage, id_, "sh", "-c", testing::kCounterLoop});
    return containerd_->CtrOk(args, ns_, 90);
  }

  std::string Bundle() const { return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + ns_ + "/" + id_; }
  std::string RestoreDir() const { return "/var/run/tavik/restore/" + ns_ + "_" + id_; }

  std::string old_path_, ns_, id_, location_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

TEST_F(RestoreContainerdTest, PlainRunPassesThroughAndCheckpointRestoresOnRun) {
  // A plain run: create and start reach runc unchanged.
  auto run = Run({});
  ASSERT_TRUE(run.ok()) << run.error().message();
  long before = testing::WaitCounterAbove(Bundle(), 40, 20);
  ASSERT_GT(before, 40) << "the counter did not run";
  auto log = osutil::ReadFile(RestoreDir() + "/tavik-agent.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("Image path not set, skipping snapshot restore for container " + id_), std::string::npos) << *log;

  // Checkpoint through the agent, with the shim's state root, as the daemon
  // would run it; the rootfs changes come from containerd's snapshot.
  CommandOptions options;
  options.timeout_s = 90;
  options.env = {"TAVIK_CHECKPOINT_PATH=" + location_};
  CommandResult ckpt = testing::RunCommand(
      {AgentPath(), "--root", "/run/containerd/runc/" + ns_, "checkpoint", "--image-path", location_, id_}, options);
  auto ckpt_log = osutil::ReadFile(location_ + "/tavik-agent.log");
  ASSERT_EQ(ckpt.status, 0) << ckpt.err << (ckpt_log.ok() ? *ckpt_log : "");
  ASSERT_TRUE(osutil::ReadFile(location_ + "/rootfs-diff.tar").ok());

  // The manifest, written last, pins the exported changes to their digest.
  auto manifest = osutil::ReadFile(location_ + "/manifest.json");
  ASSERT_TRUE(manifest.ok());
  auto doc = nlohmann::json::parse(*manifest);
  EXPECT_EQ(doc.value("container_id", ""), id_);
  EXPECT_EQ(doc.value("namespace", ""), ns_);
  std::string tar_sha;
  for (const auto &f : doc["files"]) {
    if (f.value("path", "") == "rootfs-diff.tar") tar_sha = f.value("sha256", "");
  }
  EXPECT_EQ(tar_sha, osutil::ReadFile(location_ + "/rootfs-diff.digest").value());
  EXPECT_GE(doc.value("frozen_ms", -1), 0);

  RemoveContainer();

  // The same image again, its environment naming the checkpoint.
  run = Run({"TAVIK_SNAPSHOT_IMAGE_PATH=" + location_, "TAVIK_SNAPSHOT_RESTORED_FLAG=true"});
  log = osutil::ReadFile(RestoreDir() + "/tavik-agent.log");
  ASSERT_TRUE(run.ok()) << run.error().message() << (log.ok() ? *log : "");

  // The counter goes on from the checkpoint's value. The rootfs changes
  // bring the saved /count along, so only a value above it shows the process
  // itself was restored: one started afresh would need seconds to get there.
  long first = testing::ReadCounter(Bundle());
  EXPECT_GE(first, before);
  EXPECT_GT(testing::WaitCounterAbove(Bundle(), first, 1.0), first);
  EXPECT_TRUE(osutil::ReadFile(Bundle() + "/rootfs/root/.tavikflag").ok());
  EXPECT_TRUE(osutil::ReadFile(RestoreDir() + "/work/restore.log").ok());

  auto state = containerd_->CtrOk({"task", "ls"}, ns_, 30);
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state->find("RUNNING"), std::string::npos) << *state;

  log = osutil::ReadFile(RestoreDir() + "/tavik-agent.log");
  ASSERT_TRUE(log.ok());
  for (const std::string &line : std::vector<std::string>{
           "Valid image path found: " + location_ + ", begin restore for " + id_,
           "Container " + id_ + " with new network namespace , skipping IP setup",
           "Calling runc restore " + id_ + " success",
           "ignore start cmd for " + id_ + ", because current is restore",
       }) {
    EXPECT_NE(log->find(": " + line + "\n"), std::string::npos) << line << "\n" << *log;
  }
}

// A configuration the agent refuses stops only what needs it: plain
// containers run, and a restore fails with the configuration's own error,
// which ctr shows because the agent put it into the runtime log.
TEST_F(RestoreContainerdTest, RefusedConfigurationStopsOnlyRestores) {
  struct Case {
    const char *name;
    std::string text;
    mode_t mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mode 0644", "{}", 0644, "agent config file with invalid mode: -rw-r--r--"},
      {"a JSON typo", "{\"engine_name\": \"containerd\",}", 0600, "syntax error"},
      {"cut short", "{\"engine_name\": \"contain", 0600, "is truncated JSON"},
  };
  ASSERT_FALSE(osutil::MkdirAll(location_, 0750));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", c.text, 0600));
    ASSERT_EQ(::chmod("/etc/tavik-agent.json", c.mode), 0);

    auto run = Run({});
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_GT(testing::WaitCounterAbove(Bundle(), 3, 20), 3) << "the plain container did not run";
    RemoveContainer();

    auto restore = Run({"TAVIK_SNAPSHOT_IMAGE_PATH=" + location_});
    ASSERT_FALSE(restore.ok());
    const std::string said = restore.error().message();
    EXPECT_NE(said.find(c.error), std::string::npos) << said;
    EXPECT_EQ(said.find("unable to retrieve OCI runtime error"), std::string::npos) << said;
    RemoveContainer();
  }
  auto shared_log = osutil::ReadFile("/var/log/tavik-agent.log");
  ASSERT_TRUE(shared_log.ok());
  EXPECT_NE(shared_log->find("agent config refused: "), std::string::npos) << *shared_log;
}

}  // namespace
}  // namespace tavik
