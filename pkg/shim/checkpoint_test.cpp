// The checkpoint and resume commands as the daemon runs them: the agent binary
// with "checkpoint --image-path LOC ID" (or "resume ID") and
// TAVIK_CHECKPOINT_PATH=LOC, against busybox containers run by the real runc
// and dumped by the real CRIU. A stand-in runc that hands every call to the
// real one, unless told to fail or to add to the dump log, produces the
// failures that runc itself cannot be made to produce on demand.
#include "pkg/shim/checkpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "pkg/shim/manifest.h"
#include "pkg/shim/runtime/runc.h"
#include "pkg/shim/runtime/runtime.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::RuncContainer;
using testing::RunCommand;

constexpr char kRoot[] = "/run/containerd/runc/default";
constexpr char kCriuDir[] = "/opt/tavik-criu/bin";
const std::string kMarker = "[npu-plugin fini-dump err]";

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Read(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}

// The lines of `log`, each found after the one before.
::testing::AssertionResult InOrder(const std::string &log, const std::vector<std::string> &lines) {
  std::size_t pos = 0;
  for (const auto &line : lines) {
    std::size_t at = log.find(line, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << log;
    pos = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

class CheckpointCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    agent_ = osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent";
    ASSERT_TRUE(Exists(agent_)) << agent_;
    auto runc = osutil::LookPath("runc");
    ASSERT_TRUE(runc.ok());
    real_runc_ = *runc;
    path_ = osutil::Getenv("PATH");
    // runc finds CRIU on PATH.
    ::setenv("PATH", (std::string(kCriuDir) + ":" + path_).c_str(), 1);
    WriteConfig("mock", "/run/containerd/containerd.sock");
  }
  void TearDown() override {
    containers_.clear();
    ::setenv("PATH", path_.c_str(), 1);
  }

  void WriteConfig(const std::string &engine, const std::string &socket) {
    ASSERT_FALSE(osutil::WriteFile(
        "/etc/tavik-agent.json",
        Sprintf(
            R"({"engine_name": %q, "engine_socket": %q, "runtime_binary": "runc", "runtime_root": "/run/containerd/runc"})",
            engine, socket),
        0600));
    ASSERT_EQ(::chmod("/etc/tavik-agent.json", 0600), 0);
  }

  // A running busybox counter container whose counter has passed 5.
  RuncContainer *StartContainer(const testing::BundleOptions &options = {}) {
    const std::string id = testing::UniqueContainerId("ckpt");
    const std::string bundle = dir_ + "/" + id;
    if (Error err = testing::MakeBusyboxBundle(bundle, options)) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    auto c = RuncContainer::Run(kRoot, bundle, id);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    containers_.push_back(std::move(*c));
    EXPECT_GT(testing::WaitCounterAbove(bundle, 5), 5);
    return containers_.back().get();
  }

  // The agent as the daemon starts it, in its own process group, killed after
  // 60 s.
  CommandResult Agent(const std::vector<std::string> &args, const std::string &loc, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {agent_};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    env.push_back("TAVIK_CHECKPOINT_PATH=" + loc);
    options.env = env;
    options.timeout_s = 60;
    CommandResult r = RunCommand(argv, options);
    EXPECT_FALSE(r.timed_out) << "agent timed out: " << Quote(r.err);
    return r;
  }
  CommandResult Checkpoint(const std::string &loc, const std::string &id, std::vector<std::string> env = {}) {
    return Agent({"checkpoint", "--image-path", loc, id}, loc, std::move(env));
  }

  // Puts, first on PATH, a runc that does what the files in its directory
  // say for a subcommand ("fail", "record", "append") and otherwise execs the
  // real runc.
  std::string InstallFakeRunc() {
    const std::string fake = dir_ + "/fake-runc";
    EXPECT_FALSE(osutil::MkdirAll(fake, 0755));
    const std::string script = R"(#!/bin/sh
d=)" + fake + R"(
sub=""; prev=""; work=""
for a in "$@"; do
  if [ -z "$sub" ]; then case "$a" in pause|resume|state|checkpoint) sub=$a;; esac; fi
  [ "$prev" = --work-path ] && work=$a
  prev=$a
done
mode=""; [ -n "$sub" ] && [ -f "$d/$sub" ] && mode=$(cat "$d/$sub")
case "$mode" in
  fail) echo "$sub refused by test"; exit 1;;
  record) env > "$d/$sub.env"; [ -f "$d/$sub.out" ] && cat "$d/$sub.out"; exit 0;;
  append) ")" + real_runc_ + R"(" "$@" || exit $?; cat "$d/$sub.append" >> "$work/dump.log"; exit 0;;
esac
exec ")" + real_runc_ + R"(" "$@"
)";
    EXPECT_FALSE(osutil::WriteFile(fake + "/runc", script, 0755));
    ::setenv("PATH", (fake + ":" + osutil::Getenv("PATH")).c_str(), 1);
    return fake;
  }

  testing::TempDir temp_;
  std::string dir_, agent_, real_runc_, path_;
  std::vector<std::unique_ptr<RuncContainer>> containers_;
};

// Calls `fn` in a child process killed after `timeout_s`; its error text, or
// empty on success.
template <class F>
std::string InChild(F fn, double timeout_s) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Error err = fn();
    std::string text = err ? err.message() : "";
    ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n < 0 ? 2 : 0);
  }
  ::close(fds[1]);
  auto deadline = ::time(nullptr) + static_cast<time_t>(timeout_s);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (::time(nullptr) > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(fds[0]);
      return "timed out";
    }
    ::usleep(10000);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return text;
}

TEST_F(CheckpointCommandTest, CheckpointsARunningContainerAndRestoresIt) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string loc = dir_ + "/loc";

  // CRIU, as runc starts it, records the container's freezer state and its
  // own environment before it dumps.
  auto cgroups = osutil::ReadFile(Sprintf("/proc/%d/cgroup", static_cast<int>(c->Pid())));
  ASSERT_TRUE(cgroups.ok());
  auto at = cgroups->find(":freezer:");
  ASSERT_NE(at, std::string::npos);
  const std::string freezer =
      "/sys/fs/cgroup/freezer" + cgroups->substr(at + 9, cgroups->find('\n', at) - at - 9) + "/freezer.state";
  const std::string spy = dir_ + "/criu-spy";
  ASSERT_FALSE(osutil::MkdirAll(spy, 0755));
  ASSERT_FALSE(osutil::WriteFile(spy + "/criu",
                                 // The version query comes before the pause, by design.
                                 std::string("#!/bin/sh\n[ \"$1\" = --version ] && exec ") + kCriuDir +
                                     "/criu \"$@\"\ncat " + freezer + " >> " + spy + "/freezer\nenv > " + spy +
                                     "/env.$$\nexec " + kCriuDir + "/criu \"$@\"\n",
                                 0755));
  ::setenv("PATH", (spy + ":" + osutil::Getenv("PATH")).c_str(), 1);

  const long before = testing::ReadCounter(c->bundle());
  CommandResult r = Checkpoint(loc, c->id(), {"NOTIFY_SOCKET=/run/test-notify"});
  ASSERT_EQ(r.status, 0) << r.err << Read(loc + "/image/work/dump.log");
  EXPECT_EQ(r.err, "");

  // Frozen through every CRIU call, running again afterwards.
  const std::string freezer_log = Read(spy + "/freezer");
  ASSERT_NE(freezer_log, "");
  for (std::size_t pos = 0; pos < freezer_log.size(); pos = freezer_log.find('\n', pos) + 1) {
    EXPECT_EQ(freezer_log.compare(pos, 7, "FROZEN\n"), 0) << freezer_log;
  }
  EXPECT_EQ(c->Status(), "running");
  const long after = testing::ReadCounter(c->bundle());
  EXPECT_GT(testing::WaitCounterAbove(c->bundle(), after), after);

  CommandResult envs = RunCommand({"/bin/sh", "-c", "cat " + spy + "/env.*"});
  for (const char *entry : {"CRIU_CALL_BY_TAVIK=1\n", "CRIU_LOG_LEVEL=1\n"}) {
    EXPECT_NE(envs.out.find(entry), std::string::npos) << entry;
  }
  EXPECT_EQ(envs.out.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_NE(envs.out.find("TAVIK_CHECKPOINT_PATH=" + loc + "\n"), std::string::npos);

  // The location's layout.
  EXPECT_TRUE(Exists(loc + "/image/inventory.img"));
  EXPECT_TRUE(Exists(loc + "/image/work/dump.log"));
  EXPECT_EQ(ModeOf(loc + "/image"), 0750u);
  EXPECT_EQ(ModeOf(loc + "/image/work"), 0750u);
  EXPECT_EQ(Read(loc + "/container.id"), c->id());
  EXPECT_EQ(ModeOf(loc + "/container.id"), 0640u);
  EXPECT_TRUE(Exists(loc + "/rootfs-diff.digest"));
  EXPECT_EQ(Read(loc + "/rootfs-diff.digest"), "");
  EXPECT_EQ(ModeOf(loc + "/rootfs-diff.digest"), 0640u);
  EXPECT_FALSE(Exists(loc + "/rootfs-diff.tar"));
  // The manifest, written last, lists every file but the growing log, and
  // what was checkpointed with which tools.
  auto manifest = readManifest(loc);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  ASSERT_TRUE(manifest->has_value());
  const Manifest &m = **manifest;
  EXPECT_EQ(m.container_id, c->id());
  EXPECT_EQ(m.ns, "default");
  EXPECT_EQ(m.runc_version.rfind("runc version ", 0), 0u) << m.runc_version;
  EXPECT_NE(m.criu_version.find("4.2"), std::string::npos) << m.criu_version;
  std::vector<std::string> listed;
  std::int64_t total = 0;
  for (const ManifestFile &f : m.files) {
    listed.push_back(f.path);
    total += f.size;
    EXPECT_EQ(f.sha256.size(), 7u + 64u) << f.path;
  }
  EXPECT_EQ(m.total_bytes, total);
  for (const char *path : {"container.id", "rootfs-diff.digest", "image/inventory.img", "image/work/dump.log"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end()) << path;
  }
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "tavik-agent.log"), listed.end());
  EXPECT_FALSE(verifyManifest(loc, m));
  EXPECT_FALSE(Exists(loc + "/manifest.json.tmp"));

  const std::string log = Read(loc + "/tavik-agent.log");
  EXPECT_TRUE(InOrder(log, {"[tavik-agent] ", "current working directory: ", "begin checkpoint for " + c->id() + "\n",
                            "CRIU_CALL_BY_TAVIK=1\n", "CRIU_LOG_LEVEL has been set to 1\n",
                            "Skipping /dev/shm remap: no external shm mountpoint found\n"}));
  EXPECT_EQ(log.find("err"), std::string::npos) << log;

  // The image restores through runc with a shim-like create line, and the
  // counter goes on from where the dump saw it, not from the start.
  const std::string id = c->id(), bundle = c->bundle();
  containers_.clear();
  ::setenv("PATH", (std::string(kCriuDir) + ":" + path_).c_str(), 1);
  ASSERT_FALSE(osutil::WriteFile(bundle + "/rootfs/count", "0", 0644));
  runtime::SetCommandLine({"tavik-agent", "--root", kRoot, "--log", bundle + "/log.json", "--log-format", "json",
                           "create", "--bundle", bundle, "--pid-file", bundle + "/init.pid", id});
  std::string restore_err = InChild(
      [&] {
        runtime::RuncRuntime runc;
        runc.Init(kRoot);
        return runc.Restore(loc, id, "default", {"CRIU_FAULT=130", "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=1"});
      },
      60);
  containers_.push_back(RuncContainer::Adopt(kRoot, bundle, id));
  ASSERT_EQ(restore_err, "") << Read("/var/run/tavik/restore/default_" + id + "/work/restore.log");
  EXPECT_EQ(containers_.back()->Status(), "running");
  const long resumed = testing::WaitCounterAbove(bundle, 0);
  EXPECT_GT(resumed, before);
  EXPECT_TRUE(Exists("/var/run/tavik/restore/default_" + id + "/work"));
}

TEST_F(CheckpointCommandTest, EveryFailureAfterThePauseResumesTheContainer) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string fake = InstallFakeRunc();
  const std::string refused = "runc did not terminate successfully: exit status 1: checkpoint refused by test\n";

  struct Case {
    const char *name;
    std::string checkpoint_mode, resume_mode, append;
    std::string containerd_socket;  // empty: the mock rootfs engine
    int status;
    std::string stderr_part;
    std::vector<std::string> logged;
    std::string state_after;
    bool digest;
  };
  // name; checkpoint and resume modes of the stand-in runc; text added to
  // the dump log; containerd socket (empty: mock rootfs engine); exit
  // status; part of standard error; log lines in order; state afterwards;
  // whether the digest was written.
  const Case cases[] = {
      // clang-format off
      {"dump fails", "fail", "", "", "", 1, "tavik shim failed: " + refused,
       {"runtime checkpoint err: " + refused}, "running", false},
      {"npu marker in the dump log", "append", "", "(00.51) " + kMarker + " plugin gave up\n", "", 1,
       "tavik shim failed: detected NPU plugin dump failure in CRIU log: " + kMarker,
       {"NPU dump error detected in CRIU log: (00.51) " + kMarker + " plugin gave up\n", "runtime checkpoint err: "},
       "running", false},
      {"npu marker on a last line without line feed", "append", "", "x " + kMarker, "", 1,
       "detected NPU plugin dump failure in CRIU log: " + kMarker, {"runtime checkpoint err: "}, "running", false},
      {"marker after an over-long line is not seen", "append", "", std::string(70000, 'x') + "\n" + kMarker + "\n", "",
       0, "", {"error reading dump.log: "}, "running", true},
      {"rootfs export fails", "", "", "", "/run/no-containerd/containerd.sock", 1, "tavik shim failed: ",
       {"Cannot create containerd rootfs diff, error: ", "rootfs checkpoint err: "}, "running", false},
      {"resume fails after a failure", "fail", "fail", "", "", 1,
       "tavik shim failed: original err: " + refused +
           " and resume err: runc did not terminate successfully: exit status 1: resume refused by test\n",
       {"runtime checkpoint err: ", "resume container: " + c->id() + " failed: "}, "paused", false},
      {"resume fails after a written checkpoint", "", "fail", "", "", 1,
       "but the container could not be resumed: runc did not terminate successfully: exit status 1: resume refused",
       {"resume container: " + c->id() + " failed: "}, "paused", true},
      // clang-format on
  };

  int n = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string loc = Sprintf("%s/loc%d", dir_, n++);
    ::unlink((fake + "/checkpoint").c_str());
    ::unlink((fake + "/resume").c_str());
    if (!k.checkpoint_mode.empty()) {
      ASSERT_FALSE(osutil::WriteFile(fake + "/checkpoint", k.checkpoint_mode, 0644));
    }
    if (!k.resume_mode.empty()) {
      ASSERT_FALSE(osutil::WriteFile(fake + "/resume", k.resume_mode, 0644));
    }
    ASSERT_FALSE(osutil::WriteFile(fake + "/checkpoint.append", k.append, 0644));
    if (k.containerd_socket.empty()) {
      WriteConfig("mock", "/run/containerd/containerd.sock");
    } else {
      WriteConfig("containerd", k.containerd_socket);
    }

    CommandResult r = Checkpoint(loc, c->id());
    EXPECT_EQ(r.status, k.status) << r.err;
    if (k.stderr_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(k.stderr_part), std::string::npos) << r.err;
    }
    const std::string log = Read(loc + "/tavik-agent.log");
    EXPECT_TRUE(InOrder(log, k.logged));
    EXPECT_EQ(c->Status(), k.state_after);
    // Nothing of the location is ever removed.
    EXPECT_EQ(Read(loc + "/container.id"), c->id());
    EXPECT_EQ(Exists(loc + "/rootfs-diff.digest"), k.digest);
    if (k.digest) {
      EXPECT_TRUE(Exists(loc + "/image/inventory.img"));
    }
    if (k.state_after == "paused") {
      ::unlink((fake + "/resume").c_str());
      ASSERT_EQ(c->Runc({"resume", c->id()}).status, 0);
    }
    const long now = testing::ReadCounter(c->bundle());
    EXPECT_GT(testing::WaitCounterAbove(c->bundle(), now), now) << "container does not run";
  }
}

TEST_F(CheckpointCommandTest, FailuresBeforeThePauseLeaveTheContainerAlone) {
  const std::string loc = dir_ + "/loc";
  CommandResult r = Checkpoint(loc, "no-such-container");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tavik shim failed: runc did not terminate successfully: exit status 1: ", 0), 0u) << r.err;
  const std::string log = Read(loc + "/tavik-agent.log");
  EXPECT_TRUE(InOrder(log, {"begin checkpoint for no-such-container", "init container err: "}));
  EXPECT_EQ(log.find("resume"), std::string::npos);
  EXPECT_FALSE(Exists(loc + "/image"));

  // A pause that fails: nothing to resume.
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string fake = InstallFakeRunc();
  ASSERT_FALSE(osutil::WriteFile(fake + "/pause", "fail", 0644));
  ASSERT_FALSE(osutil::WriteFile(fake + "/resume", "record", 0644));
  r = Checkpoint(dir_ + "/loc2", c->id());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(Read(dir_ + "/loc2/tavik-agent.log"), {"pause container err: "}));
  EXPECT_FALSE(Exists(fake + "/resume.env"));
  EXPECT_FALSE(Exists(dir_ + "/loc2/image"));
}

// What runc (and so CRIU) receives, recorded by a runc that only pretends.
TEST_F(CheckpointCommandTest, EnvironmentHandedToRunc) {
  const std::string fake = InstallFakeRunc();
  const std::string bundle = dir_ + "/bundle";
  testing::BundleOptions options;
  options.mounts = {{"/dev/shm", "tmpfs", "shm", {"nosuid"}},
                    {"/dev/shm", "bind", "/var/lib/sandboxes/abc/shm", {"rbind"}}};
  ASSERT_FALSE(testing::MakeBusyboxBundle(bundle, options));
  for (const char *sub : {"state", "pause", "resume", "checkpoint"}) {
    ASSERT_FALSE(osutil::WriteFile(fake + "/" + sub, "record", 0644));
  }
  ASSERT_FALSE(osutil::WriteFile(fake + "/state.out",
                                 R"({"id":"c1","pid":1,"status":"running","bundle":")" + bundle + R"("})", 0644));
  struct Case {
    const char *level;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {{nullptr, "1"}, {"", "1"}, {"3", "3"}, {"04", "04"}, {"5", "1"}, {"-1", "1"}, {"debug", "1"}};
  int n = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.level ? k.level : "unset");
    const std::string loc = Sprintf("%s/loc%d/", dir_, n++);
    std::vector<std::string> env = {"NOTIFY_SOCKET=/run/test-notify", "NOTIFY_SOCKETS=kept"};
    if (k.level) env.push_back(std::string("CRIU_LOG_LEVEL=") + k.level);
    ::unsetenv("CRIU_LOG_LEVEL");
    CommandResult r = Checkpoint(loc, "c1", env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string seen = Read(fake + "/checkpoint.env");
    for (const std::string &entry : std::vector<std::string>{
             "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=" + k.want, "SNAPSHOT_LINK_REMAP_SRC=/var/lib/sandboxes/abc/shm",
             "SNAPSHOT_LINK_REMAP_DST=" + loc + "/rootfs-external-diff.tar", "NOTIFY_SOCKETS=kept"}) {
      EXPECT_NE(("\n" + seen).find("\n" + entry + "\n"), std::string::npos) << entry;
    }
    EXPECT_EQ(("\n" + seen).find("\nNOTIFY_SOCKET="), std::string::npos);
    EXPECT_TRUE(InOrder(Read(loc + "tavik-agent.log"),
                        {"Set SNAPSHOT_LINK_REMAP_SRC=/var/lib/sandboxes/abc/shm,SNAPSHOT_LINK_REMAP_DST=" + loc +
                         "/rootfs-external-diff.tar\n"}));
  }
}

TEST_F(CheckpointCommandTest, ResumeCommand) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string loc = dir_ + "/loc";
  ASSERT_EQ(c->Runc({"pause", c->id()}).status, 0);
  ASSERT_EQ(c->Status(), "paused");

  CommandResult r = Agent({"resume", c->id()}, loc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c->Status(), "running");
  r = Agent({"resume", c->id()}, loc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      InOrder(Read(loc + "/tavik-agent.log"),
              {"begin resume for " + c->id(), "resume container " + c->id() + " success\n",
               "begin resume for " + c->id(), "container " + c->id() + " not paused (status=running), skip resume\n"}));

  r = Agent({"resume", "no-such-container"}, loc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tavik shim failed: failed to initialize runtime client: runc did not terminate "
                        "successfully: exit status 1: ",
                        0),
            0u)
      << r.err;

  // A paused container whose bundle spec is unreadable cannot be bound, so
  // it stays paused.
  ASSERT_EQ(::rename((c->bundle() + "/config.json").c_str(), (c->bundle() + "/config.away").c_str()), 0);
  ASSERT_EQ(c->Runc({"pause", c->id()}).status, 0);
  r = Agent({"resume", c->id()}, loc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(c->Status(), "paused");
  ASSERT_EQ(::rename((c->bundle() + "/config.away").c_str(), (c->bundle() + "/config.json").c_str()), 0);
}

}  // namespace
}  // namespace tavik::shim
