// Restore on create through containerd: a private containerd whose runc shim
// runs the agent in runc's place (`ctr run --runc-binary`). A plain run is
// passed through to runc; a run whose environment names a checkpoint taken
// through the agent restores the container. Runs in a private mount
// namespace: /run/containerd, /etc and /var/run/tavik are the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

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
      containerd_->Stop();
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

}  // namespace
}  // namespace tavik
