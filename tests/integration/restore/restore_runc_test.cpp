// Restore on create with the real runc and CRIU: a busybox counter container
// is checkpointed through the agent, deleted, and created again through the
// agent from a spec that names the checkpoint. Runs in a private mount
// namespace, so the agent's fixed paths (/etc, /var/run/tavik) are the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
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

CommandResult Shell(const std::string &script) {
  CommandOptions options;
  options.timeout_s = 30;
  return RunCommand({"sh", "-ec", script}, options);
}

// Writes rootfs-diff.digest for the location's rootfs-diff.tar, as the
// checkpoint does.
void WriteDigest(const std::string &location) {
  CommandResult sum = Shell("sha256sum " + location + "/rootfs-diff.tar");
  ASSERT_EQ(sum.status, 0) << sum.err;
  ASSERT_FALSE(osutil::WriteFile(location + "/rootfs-diff.digest", "sha256:" + sum.out.substr(0, 64), 0640));
}

// The changes saved with these tests' checkpoints: a file added, one
// directory removed by a whiteout.
void WriteChangesTar(const std::string &dir, const std::string &tar) {
  ASSERT_FALSE(osutil::MkdirAll(dir + "/changes/etc", 0755));
  ASSERT_FALSE(osutil::WriteFile(dir + "/changes/etc/restored.txt", "from the checkpoint\n", 0644));
  ASSERT_FALSE(osutil::WriteFile(dir + "/changes/.wh.tmp", "", 0644));
  CommandResult r = Shell("tar --format=pax -C " + dir + "/changes -cf " + tar + " etc .wh.tmp");
  ASSERT_EQ(r.status, 0) << r.err;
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
  // The bundle's log.json holds the agent's error alone, for containerd.
  auto runtime_log = osutil::ReadFile(new_ + "/log.json");
  ASSERT_TRUE(runtime_log.ok());
  EXPECT_EQ(runtime_log->find("\"level\":\"error\""), runtime_log->rfind("\"level\":\"error\"")) << *runtime_log;
  ASSERT_EQ(::unlink((new_ + "/log.json").c_str()), 0);

  // The saved changes, with their digest. Added after the checkpoint, they
  // no longer match its manifest: without one, the location stands for a
  // checkpoint made before manifests, checked by its digest alone.
  WriteChangesTar(dir_, location_ + "/rootfs-diff.tar");
  WriteDigest(location_);
  ASSERT_EQ(::unlink((location_ + "/manifest.json").c_str()), 0);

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
  WriteDigest(location_);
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

// A checkpoint that is incomplete, changed since it was taken, or open to
// other users is refused before the create changes anything, with a text
// that says why, on standard error and in the runtime log containerd reads.
TEST_F(RestoreRuncTest, UntrustedCheckpointsAreRefusedBeforeAnythingChanges) {
  testing::BundleOptions old_options;
  old_options.script = kShmCounter;
  ASSERT_FALSE(testing::MakeBusyboxBundle(old_, old_options));
  auto run = testing::RuncContainer::Run(kRoot, old_, id_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  original_ = std::move(*run);
  ASSERT_GT(WaitShmCounterAbove(*original_, 0), 0);
  WriteConfig("mock");
  const std::string with_manifest = dir_ + "/with-manifest";
  CommandResult ckpt = Agent({"--root", kRoot, "checkpoint", "--image-path", with_manifest, id_}, dir_,
                             {"TAVIK_CHECKPOINT_PATH=" + with_manifest});
  ASSERT_EQ(ckpt.status, 0) << ckpt.err;
  original_->Remove();
  ASSERT_TRUE(Exists(with_manifest + "/manifest.json"));

  // A checkpoint from before manifests: its rootfs changes and their digest.
  const std::string legacy = dir_ + "/legacy";
  ASSERT_EQ(Shell("cp -a " + with_manifest + " " + legacy + " && rm " + legacy + "/manifest.json").status, 0);
  WriteChangesTar(dir_, legacy + "/rootfs-diff.tar");
  WriteDigest(legacy);
  const std::string digest = osutil::ReadFile(legacy + "/rootfs-diff.digest").value();
  const std::string empty_digest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  WriteConfig("containerd");

  struct Case {
    const char *name;
    std::string base;
    std::string tamper;             // shell, run in the copy of `base`
    std::vector<std::string> want;  // each in the error text
  };
  const std::vector<Case> cases = {
      {"tar with a file added",
       legacy,
       "mkdir -p x/etc && echo planted > x/etc/planted && tar -C x -rf rootfs-diff.tar etc/planted && rm -r x",
       {"rootfs-diff.tar does not match its digest", "the checkpoint's digest is " + digest}},
      {"tar cut at an entry boundary",
       legacy,
       "truncate -s 1536 rootfs-diff.tar",
       {"does not match its digest", digest}},
      {"tar emptied", legacy, ": > rootfs-diff.tar", {"the file hashes to " + empty_digest, digest}},
      {"digest missing", legacy, "rm rootfs-diff.digest", {"rootfs-diff.digest is missing"}},
      {"digest wrong",
       legacy,
       "printf sha256:%064d 0 > rootfs-diff.digest",
       {"the checkpoint's digest is sha256:" + std::string(64, '0'), "hashes to " + digest}},
      {"manifest: image file missing",
       with_manifest,
       "rm image/inventory.img",
       {"does not match its manifest: missing [image/inventory.img]"}},
      {"manifest: image file changed, same size",
       with_manifest,
       "printf X | dd of=image/inventory.img bs=1 seek=4 conv=notrunc 2>/dev/null",
       {"does not match its manifest: different [image/inventory.img (sha256:"}},
      {"manifest: digest changed",
       with_manifest,
       "echo sha256:0 > rootfs-diff.digest",
       {"different [rootfs-diff.digest (size"}},
      {"owned by another user", legacy, "chown -R 1000:1000 .", {"is owned by user 1000, not root"}},
      {"a file writable by group",
       with_manifest,
       "chmod g+w image/inventory.img",
       {"/image/inventory.img is writable by group or others (-rw-rw"}},
      {"location writable by others", legacy, "chmod o+w .", {"is writable by group or others (drwxr-x-w"}},
  };
  const std::string restore_dir = std::string("/var/run/tavik/restore/default_") + id_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir_ + "/case";
    std::system(("rm -rf " + copy + " " + new_).c_str());
    CommandResult tampered = Shell("cp -a " + c.base + " " + copy + " && cd " + copy + " && " + c.tamper);
    ASSERT_EQ(tampered.status, 0) << tampered.err;
    testing::BundleOptions options;
    options.env = {"TAVIK_SNAPSHOT_IMAGE_PATH=" + copy, "TAVIK_SNAPSHOT_RESTORED_FLAG=true"};
    ASSERT_FALSE(testing::MakeBusyboxBundle(new_, options));

    CommandResult r = Agent(CreateLine(), new_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tavik shim failed: ", 0), 0u) << r.err;
    for (const std::string &part : c.want) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // Nothing of the restore happened.
    EXPECT_FALSE(Exists(new_ + "/rootfs/etc/restored.txt"));
    EXPECT_FALSE(Exists(new_ + "/rootfs/etc/planted"));
    EXPECT_TRUE(Exists(new_ + "/rootfs/tmp"));
    EXPECT_FALSE(Exists(new_ + "/rootfs/root/.tavikflag"));
    EXPECT_FALSE(Exists(restore_dir + "/work"));
    // The same cause, as one runc-style JSON line, in the runtime log.
    auto log = osutil::ReadFile(new_ + "/log.json");
    ASSERT_TRUE(log.ok());
    auto line = nlohmann::json::parse(log->substr(0, log->find('\n')), nullptr, false);
    ASSERT_TRUE(line.is_object()) << *log;
    EXPECT_EQ(line.value("level", ""), "error");
    EXPECT_EQ("tavik shim failed: " + line.value("msg", ""), r.err);
    EXPECT_FALSE(line.value("time", "").empty());
  }

  // The untouched legacy checkpoint still restores.
  std::system(("rm -rf " + new_).c_str());
  testing::BundleOptions options;
  options.script = kShmCounter;
  options.env = {"TAVIK_SNAPSHOT_IMAGE_PATH=" + legacy};
  ASSERT_FALSE(testing::MakeBusyboxBundle(new_, options));
  CommandResult created = Agent(CreateLine(), new_);
  restored_ = testing::RuncContainer::Adopt(kRoot, new_, id_);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(osutil::ReadFile(new_ + "/rootfs/etc/restored.txt").value(), "from the checkpoint\n");
  EXPECT_EQ(restored_->Status(), "running");
}

// Processes that are this test's children: with the test a subreaper, what a
// killed runc or CRIU left behind is reparented here.
std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = osutil::ReadFile("/proc/" + name + "/stat");
    if (!stat.ok()) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    pid_t parent = static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
    if (parent == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A pages image cut short: a checkpoint with a manifest is refused at once;
// one without (made before manifests) reaches CRIU, which must not keep the
// create, the tmpfs under /var/run or the node's processes beyond the
// configured limit.
TEST_F(RestoreRuncTest, DamagedImageRestoreEndsWithinItsTimeLimit) {
  testing::BundleOptions old_options;
  old_options.script = std::string(kShmCounter) + " # " + id_;
  ASSERT_FALSE(testing::MakeBusyboxBundle(old_, old_options));
  auto run = testing::RuncContainer::Run(kRoot, old_, id_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  original_ = std::move(*run);
  ASSERT_GT(WaitShmCounterAbove(*original_, 0), 0);
  WriteConfig("mock");
  CommandResult ckpt = Agent({"--root", kRoot, "checkpoint", "--image-path", location_, id_}, dir_,
                             {"TAVIK_CHECKPOINT_PATH=" + location_});
  ASSERT_EQ(ckpt.status, 0) << ckpt.err;
  original_->Remove();
  ASSERT_EQ(testing::CountLiveProcesses({"sh", "-c", old_options.script}), 0);

  CommandResult cut = Shell("cd " + location_ + " && p=$(ls image/pages-*.img | head -n1) && truncate -s 100 $p && " +
                            "tar -cf rootfs-diff.tar -T /dev/null");
  ASSERT_EQ(cut.status, 0) << cut.err;
  WriteDigest(location_);
  ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json",
                                 std::string("{\"engine_name\": \"containerd\", \"runtime_root\": \"") + kRuntimeRoot +
                                     "\", \"restore_timeout\": \"3\"}",
                                 0600));
  testing::BundleOptions new_options;
  new_options.script = old_options.script;
  new_options.env = {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location_};
  ASSERT_FALSE(testing::MakeBusyboxBundle(new_, new_options));

  CommandResult refused = Agent(CreateLine(), new_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not match its manifest: different [image/pages-"), std::string::npos) << refused.err;

  ASSERT_EQ(::unlink((location_ + "/manifest.json").c_str()), 0);
  CommandResult failed = Agent(CreateLine(), new_);
  const std::string work = std::string("/var/run/tavik/restore/default_") + id_ + "/work";
  auto agent_log = osutil::ReadFile(std::string("/var/run/tavik/restore/default_") + id_ + "/tavik-agent.log");
  EXPECT_EQ(failed.status, 1) << (agent_log.ok() ? *agent_log : "");
  EXPECT_FALSE(failed.timed_out);
  // CRIU does not notice the cut image and loops; the limit ends it.
  EXPECT_NE(failed.err.find("runc restore did not finish within its time limit of 3 s"), std::string::npos)
      << failed.err;
  // Nothing of the restore runs on: no runc, no CRIU, no restored process.
  EXPECT_EQ(LiveChildren(), std::vector<pid_t>{});
  EXPECT_EQ(testing::CountLiveProcesses({"sh", "-c", old_options.script}), 0);
  CommandResult state = Shell(std::string("runc --root ") + kRoot + " state " + id_);
  EXPECT_NE(state.status, 0) << state.out;
  struct stat st {};
  ASSERT_EQ(::stat((work + "/restore.log").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 128ll << 20);
}

}  // namespace
}  // namespace tavik
