// Restore on create with the real runc and CRIU: a busybox counter container
// is checkpointed through the agent, deleted, and created again through the
// agent from a spec that names the checkpoint. Runs in a private mount
// namespace, so the agent's fixed paths (/etc, /var/run/tavik) are the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::RunCommand;

constexpr char kRuntimeRoot[] = "/run/tavik-e2e";
constexpr char kRoot[] = "/run/tavik-e2e/default";
// The counter lives on the container's own /dev/shm (a tmpfs that CRIU saves
// with the image), so the root file system holds nothing that changes while
// the container runs: the saved rootfs changes of this test are its own. Its
// standard streams are the container's own /dev/null, which CRIU can find
// again, whatever the caller handed in.
constexpr char kShmCounter[] =
    "exec </dev/null >/dev/null 2>&1; i=0; while :; do i=$((i+1)); echo $i > /dev/shm/count; sleep 0.05; done";

std::string AgentPath() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent"; }

std::string CriuPath() { return "/opt/tavik-criu/bin:" + osutil::Getenv("PATH"); }

void WriteConfig(const std::string &engine) {
  std::string text = "{\"engine_name\": \"" + engine + "\", \"runtime_root\": \"" + kRuntimeRoot + "\"}";
  ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", text, 0600));
  ASSERT_EQ(::chmod("/etc/tavik-agent.json", 0600), 0);
}

// The agent as the shim or the daemon runs it, with its standard streams
// away from the test's pipes: runc and a restored container may keep them.
CommandResult Agent(const std::vector<std::string> &args, const std::string &cwd,
                    const std::vector<std::string> &env = {}) {
  std::string err_file = cwd + "/agent.stderr";
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" </dev/null >/dev/null 2>\"$ERR\"", "sh", AgentPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions options;
  options.cwd = cwd;
  options.timeout_s = 90;
  options.env = env;
  options.env.push_back("PATH=" + CriuPath());
  options.env.push_back("ERR=" + err_file);
  CommandResult r = RunCommand(argv, options);
  r.err = osutil::ReadFile(err_file).ok() ? *osutil::ReadFile(err_file) : "";
  return r;
}

long ShmCounter(const testing::RuncContainer &c) {
  CommandResult r = c.Runc({"exec", c.id(), "cat", "/dev/shm/count"}, 10);
  if (r.status != 0 || r.out.empty()) return -1;
  try {
    return std::stol(r.out);
  } catch (...) {
    return -1;
  }
}

long WaitShmCounterAbove(const testing::RuncContainer &c, long value, double timeout_s = 15) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  long seen = ShmCounter(c);
  while (seen <= value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ShmCounter(c);
  }
  return seen;
}

bool Exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class RestoreRuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    char tmpl[] = "/tmp/restore_runc.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    id_ = testing::UniqueContainerId("rs");
    location_ = dir_ + "/ckpt";
    old_ = dir_ + "/old";
    new_ = dir_ + "/new";
  }
  void TearDown() override {
    restored_.reset();
    original_.reset();
    ::unlink("/etc/tavik-agent.json");
    std::system(("rm -rf " + dir_).c_str());
  }

  std::vector<std::string> CreateLine() const {
    return {"--root", kRoot,      "--log", new_ + "/log.json", "--log-format",     "json",
            "create", "--bundle", new_,    "--pid-file",       new_ + "/init.pid", id_};
  }

  std::string dir_, id_, location_, old_, new_;
  std::unique_ptr<testing::RuncContainer> original_, restored_;
};

TEST_F(RestoreRuncTest, CheckpointedCounterContinuesAfterCreate) {
  testing::BundleOptions old_options;
  old_options.script = kShmCounter;
  ASSERT_FALSE(testing::MakeBusyboxBundle(old_, old_options));
  auto run = testing::RuncContainer::Run(kRoot, old_, id_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  original_ = std::move(*run);
  // Far enough that a counter started afresh could not be there yet.
  long before = WaitShmCounterAbove(*original_, 40);
  ASSERT_GT(before, 40);

  // Checkpoint as the daemon asks for it; the mock engine exports no rootfs
  // changes, this test brings its own below.
  WriteConfig("mock");
  CommandResult ckpt = Agent({"--root", kRoot, "checkpoint", "--image-path", location_, id_}, dir_,
                             {std::string("TAVIK_CHECKPOINT_PATH=") + location_});
  ASSERT_EQ(ckpt.status, 0) << ckpt.err << osutil::ReadFile(location_ + "/tavik-agent.log").value();
  original_->Remove();

  testing::BundleOptions new_options;
  new_options.script = kShmCounter;
  new_options.env = {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location_ + "/", "TAVIK_SNAPSHOT_RESTORED_FLAG=true"};
  ASSERT_FALSE(testing::MakeBusyboxBundle(new_, new_options));
  WriteConfig("containerd");  // applying the changes is local: no containerd needed

  // Without its rootfs changes the checkpoint cannot be restored.
  CommandResult failed = Agent(CreateLine(), new_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("tavik shim failed: ", 0), 0u) << failed.err;
  EXPECT_NE(failed.err.find("rootfs-diff.tar"), std::string::npos) << failed.err;
  EXPECT_FALSE(Exists(new_ + "/rootfs/root/.tavikflag"));
  EXPECT_FALSE(Exists(new_ + "/log.json"));

  // The saved changes: a file added, one removed by a whiteout.
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/changes/etc", 0755));
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/changes/etc/restored.txt", "from the checkpoint\n", 0644));
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/changes/.wh.tmp", "", 0644));
  CommandOptions tar_options;
  tar_options.timeout_s = 30;
  ASSERT_EQ(RunCommand({"tar", "--format=pax", "-C", dir_ + "/changes", "-cf", location_ + "/rootfs-diff.tar", "etc",
                        ".wh.tmp"},
                       tar_options)
                .status,
            0);

  CommandResult created = Agent(CreateLine(), new_);
  restored_ = testing::RuncContainer::Adopt(kRoot, new_, id_);
  std::string restore_dir = std::string("/var/run/tavik/restore/default_") + id_;
  auto agent_log = osutil::ReadFile(restore_dir + "/tavik-agent.log");
  ASSERT_EQ(created.status, 0) << created.err << (agent_log.ok() ? *agent_log : "");

  // Running, detached, as soon as the create returns, and counting on from
  // where the checkpoint left it.
  EXPECT_EQ(restored_->Status(), "running");
  long first = ShmCounter(*restored_);
  EXPECT_GE(first, before);
  EXPECT_GT(WaitShmCounterAbove(*restored_, first), first);

  EXPECT_EQ(osutil::ReadFile(new_ + "/rootfs/etc/restored.txt").value(), "from the checkpoint\n");
  EXPECT_FALSE(Exists(new_ + "/rootfs/tmp"));
  EXPECT_TRUE(Exists(new_ + "/rootfs/root/.tavikflag"));
  EXPECT_TRUE(Exists(new_ + "/log.json"));
  EXPECT_TRUE(Exists(restore_dir + "/work"));

  // The shim's start of the restored container: acknowledged, nothing run.
  CommandResult started = Agent({"--root", kRoot, "--log", new_ + "/log.json", "start", id_}, new_);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(restored_->Status(), "running");
  agent_log = osutil::ReadFile(restore_dir + "/tavik-agent.log");
  ASSERT_TRUE(agent_log.ok());
  for (const std::string &line : std::vector<std::string>{
           "Valid image path found: " + location_ + ", begin restore for " + id_,
           "Restoring rootfs from image path: " + location_,
           "Calling runc restore " + id_ + " success",
           "ignore start cmd for " + id_ + ", because current is restore",
       }) {
    EXPECT_NE(agent_log->find(": " + line + "\n"), std::string::npos) << line << "\n" << *agent_log;
  }
}

// Each refusal and failure of a create ends the agent with status 1 and its
// text; runc's own complaint reaches the agent's log.
TEST_F(RestoreRuncTest, FailedCreatesEndWithStatusOne) {
  ASSERT_FALSE(osutil::MkdirAll(location_ + "/image", 0750));
  CommandOptions tar_options;
  tar_options.timeout_s = 30;
  ASSERT_EQ(RunCommand({"tar", "-cf", location_ + "/rootfs-diff.tar", "-T", "/dev/null"}, tar_options).status, 0);
  WriteConfig("containerd");

  auto edit_spec = [this](const std::function<void(nlohmann::json &)> &edit) {
    auto text = osutil::ReadFile(new_ + "/config.json");
    ASSERT_TRUE(text.ok());
    auto spec = nlohmann::json::parse(*text);
    edit(spec);
    ASSERT_FALSE(osutil::WriteFile(new_ + "/config.json", spec.dump(), 0644));
  };
  struct Case {
    const char *name;
    std::string image_path;
    std::function<void()> arrange;
    std::string want;  // after "tavik shim failed: "
  };
  const std::vector<Case> cases = {
      {"no bundle", location_, [] {}, "restore require bundle"},
      {"spec unreadable", location_, [this] { ::unlink((new_ + "/config.json").c_str()); },
       "open " + new_ + "/config.json: no such file or directory"},
      {"image path missing", "/data/none", [] {},
       "image path validation failed: invalid snapshot config: snapshot image path does not exist: /data/none"},
      {"network namespace gone", location_,
       [&] {
         edit_spec([](nlohmann::json &spec) {
           for (auto &ns : spec["linux"]["namespaces"]) {
             if (ns["type"] == "network") ns["path"] = "/run/netns/gone";
           }
         });
       },
       "prepare container image path failed: failed to open network namespace: open /run/netns/gone: no such file or "
       "directory"},
      {"marker", location_,
       [this] {
         ::rmdir((new_ + "/rootfs/root").c_str());
         ::symlink("bin/sh", (new_ + "/rootfs/root").c_str());
       },
       "mkdir flag parent failed: open " + new_ + "/rootfs/root/.tavikflag: not a directory"},
      {"log.json", location_, [this] { ::symlink("/nonexistent-dir/log.json", (new_ + "/log.json").c_str()); },
       "open " + new_ + "/log.json: no such file or directory"},
      {"runc restore", location_, [] {}, "exit status 1"},
  };
  for (const Case &c : cases) {
    std::system(("rm -rf " + new_).c_str());
    testing::BundleOptions options;
    options.env = {"TAVIK_SNAPSHOT_IMAGE_PATH=" + c.image_path, "TAVIK_SNAPSHOT_RESTORED_FLAG=true"};
    ASSERT_FALSE(testing::MakeBusyboxBundle(new_, options));
    c.arrange();
    std::vector<std::string> line = CreateLine();
    if (std::string(c.name) == "no bundle") line = {"--root", kRoot, "create", id_};
    CommandResult r = Agent(line, new_);
    EXPECT_EQ(r.status, 1) << c.name;
    // runc shares the agent's standard error and may have spoken first.
    EXPECT_TRUE(r.err.ends_with("tavik shim failed: " + c.want)) << c.name << ": " << r.err;
  }
  // runc's own error text, read back from the bundle's log.json.
  auto log = osutil::ReadFile(std::string("/var/run/tavik/restore/default_") + id_ + "/tavik-agent.log");
  ASSERT_TRUE(log.ok());
  auto at = log->find("runtime restore for " + id_ + " failed: exit status 1, log: {");
  EXPECT_NE(at, std::string::npos) << *log;
  EXPECT_NE(log->find("\"level\":\"error\"", at), std::string::npos) << *log;
}

}  // namespace
}  // namespace tavik
