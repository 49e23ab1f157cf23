// The checkpoint and resume commands as the daemon runs them: the agent binary
// with "checkpoint --image-path LOC ID" (or "resume ID") and
// TAVIK_CHECKPOINT_PATH=LOC, against busybox containers run by the real runc
// and dumped by the real CRIU. A stand-in runc that hands every call to the
// real one, unless told to fail or to add to the dump log, produces the
// failures that runc itself cannot be made to produce on demand.
#include "pkg/shim/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/pause/pause.h"
#include "pkg/process/spawn.h"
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

  void WriteConfig(const std::string &engine, const std::string &socket, const std::string &frozen_deadline = "") {
    ASSERT_FALSE(osutil::WriteFile(
        "/etc/tavik-agent.json",
        Sprintf(
            R"({"engine_name": %q, "engine_socket": %q, "runtime_binary": "runc", "runtime_root": "/run/containerd/runc", "frozen_deadline": %q})",
            engine, socket, frozen_deadline),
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

  // Puts, first on PATH, a criu that writes its pid into `criu-started` in
  // its directory and then hangs, as a dump stuck on the container would.
  std::string InstallHangingCriu() {
    const std::string d = dir_ + "/hanging-criu";
    EXPECT_FALSE(osutil::MkdirAll(d, 0755));
    EXPECT_FALSE(osutil::WriteFile(d + "/criu",
                                   // The version query, before the pause, is answered; the dump hangs.
                                   "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Version: 4.2'; exit 0; }\necho $$ > " +
                                       d + "/pid.tmp; mv " + d + "/pid.tmp " + d + "/criu-started\nexec sleep 1000\n",
                                   0755));
    ::setenv("PATH", (d + ":" + osutil::Getenv("PATH")).c_str(), 1);
    return d;
  }

  // The checkpoint command started and left running, standard error into
  // `err_file`.
  pid_t StartCheckpoint(const std::string &loc, const std::string &id, const std::string &err_file) {
    std::vector<std::string> env = osutil::Environ();
    env.push_back("TAVIK_CHECKPOINT_PATH=" + loc);
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    process::SpawnOptions options;
    options.output = process::Output::kCapture;
    options.output_fd = fd;
    options.new_group = true;
    auto pid = process::Spawn(agent_, {agent_, "checkpoint", "--image-path", loc, id}, env, options);
    ::close(fd);
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    return pid.ok() ? *pid : -1;
  }

  // Exit status of the agent, -1 for a death by signal.
  static int WaitAgent(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The running container counts again and nothing it was paused for is left.
  void ExpectRecovered(RuncContainer *c) {
    EXPECT_EQ(c->Status(), "running");
    const long now = testing::ReadCounter(c->bundle());
    EXPECT_GT(testing::WaitCounterAbove(c->bundle(), now), now) << "container does not run";
    EXPECT_EQ(pause::List(), std::vector<std::string>{});
    EXPECT_EQ(testing::CountLiveProcesses({"sleep", "1000"}), 0) << "the hanging dump is left running";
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

// Waits for `path` to appear: the event a test acts on. The limit only keeps
// a broken run from hanging.
bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 3000; ++i) {
    if (Exists(path)) return true;
    ::usleep(20000);
  }
  return false;
}

// A Unix socket that takes connections into its backlog and never answers:
// a containerd that stopped answering.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Waits until a client is waiting in the backlog.
  bool WaitForClient() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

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
                                 // The version query comes before the pause and the
                                 // record of the CPU after the resume, by design.
                                 std::string("#!/bin/sh\ncase \"$1\" in --version|cpuinfo) exec ") + kCriuDir +
                                     "/criu \"$@\";; esac\ncat " + freezer + " >> " + spy + "/freezer\nenv > " + spy +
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
  // No connection is taken into the image: CRIU need not lock the
  // container's network while the tasks stand still.
  EXPECT_NE(envs.out.find("CRIU_CONFIG_FILE=" + loc + "/image/work/criu.conf\n"), std::string::npos);
  EXPECT_EQ(Read(loc + "/image/work/criu.conf"), "network-lock skip\n");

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
  auto manifest = ReadManifest(loc);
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
  EXPECT_FALSE(VerifyManifest(loc, m));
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
  const std::vector<std::string> line = {"tavik-agent",
                                         "--root",
                                         kRoot,
                                         "--log",
                                         bundle + "/log.json",
                                         "--log-format",
                                         "json",
                                         "create",
                                         "--bundle",
                                         bundle,
                                         "--pid-file",
                                         bundle + "/init.pid",
                                         id};
  std::string restore_err = InChild(
      [&] {
        runtime::RuncRuntime runc(osutil::Environ());
        runc.Init(kRoot);
        return runc.Restore(loc, id, "default", line, {"CRIU_FAULT=130", "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=1"});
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
      {"marker after an over-long line", "append", "", std::string(70000, 'x') + "\n" + kMarker + "\n", "", 1,
       "detected NPU plugin dump failure in CRIU log: " + kMarker,
       {"NPU dump error detected in CRIU log: " + kMarker + "\n", "runtime checkpoint err: "}, "running", false},
      {"rootfs export fails", "", "", "", "/run/no-containerd/containerd.sock", 1, "tavik shim failed: ",
       {"Cannot create containerd rootfs diff, error: ", "rootfs checkpoint err: "}, "running", false},
      // runc refusing the resume is not the end of it: the freezer cgroup is
      // thawed directly, and the command reports what went wrong before.
      {"resume refused after a failure", "fail", "fail", "", "", 1, "tavik shim failed: " + refused,
       {"runtime checkpoint err: ", "runc resume: exit status 1: resume refused by test", "thawing freezer cgroup",
        "thawed through its freezer cgroup"}, "running", false},
      {"resume refused after a written checkpoint", "", "fail", "", "", 0, "",
       {"runc resume: exit status 1: resume refused by test", "thawed through its freezer cgroup"}, "running", true},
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
    // The container runs, so its pause record is gone.
    EXPECT_EQ(pause::List(), std::vector<std::string>{});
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
  EXPECT_EQ(pause::List(), std::vector<std::string>{});

  // No pause without its record: a file where the records' directory belongs.
  ASSERT_FALSE(osutil::WriteFile(fake + "/pause", "record", 0644));
  ASSERT_FALSE(osutil::MkdirAll(layout::kRunDir, 0750));
  ASSERT_EQ(::rmdir(layout::kPausedDir) == 0 || errno == ENOENT, true);
  ASSERT_FALSE(osutil::WriteFile(layout::kPausedDir, "", 0600));
  r = Checkpoint(dir_ + "/loc3", c->id());
  ::unlink(layout::kPausedDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("write pause record"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(fake + "/pause.env"));
  EXPECT_EQ(c->Status(), "running");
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
  // A record left by a checkpoint that could not resume goes with the
  // resume, and again when the container is found running.
  pause::Record record;
  record.id = c->id();
  record.root = kRoot;
  ASSERT_FALSE(pause::Write(record));

  CommandResult r = Agent({"resume", c->id()}, loc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c->Status(), "running");
  EXPECT_FALSE(Exists(pause::RecordPath(record)));
  ASSERT_FALSE(pause::Write(record));
  r = Agent({"resume", c->id()}, loc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(pause::RecordPath(record)));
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

// A stop signal while runc and CRIU dump: the dump is killed, the container
// resumed, and the agent fails naming the signal. While it hangs, the
// container is paused and its pause record names the agent.
TEST_F(CheckpointCommandTest, StopSignalDuringTheDump) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string criu = InstallHangingCriu();
  int n = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    ::unlink((criu + "/criu-started").c_str());
    const std::string loc = Sprintf("%s/sig%d", dir_, n++);
    const std::string err_file = loc + ".err";
    pid_t agent = StartCheckpoint(loc, c->id(), err_file);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(WaitForFile(criu + "/criu-started"));
    EXPECT_EQ(c->Status(), "paused");
    auto records = pause::List();
    ASSERT_EQ(records.size(), 1u);
    auto record = pause::Read(records[0]);
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(record->id, c->id());
    EXPECT_EQ(record->root, kRoot);
    EXPECT_EQ(record->location, loc);
    EXPECT_EQ(record->owner_pid, agent);
    EXPECT_TRUE(pause::OwnerAlive(*record));
    EXPECT_FALSE(record->freezer.empty());

    ASSERT_EQ(::kill(agent, sig), 0);
    EXPECT_EQ(WaitAgent(agent), 1);
    EXPECT_EQ(Read(err_file),
              "tavik shim failed: checkpoint stopped by " + name + " during runc checkpoint, container resumed");
    ExpectRecovered(c);
  }
}

// SIGKILL cannot be handled: the agent dies mid-dump with its container
// frozen. What it leaves is a record whose owner is gone, and that record is
// all another process (the daemon) needs to bring the container back.
TEST_F(CheckpointCommandTest, KilledAgentLeavesARecordThatResumes) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  const std::string criu = InstallHangingCriu();
  const std::string loc = dir_ + "/killed";
  pid_t agent = StartCheckpoint(loc, c->id(), loc + ".err");
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(WaitForFile(criu + "/criu-started"));
  // As the daemon's take-down does: the agent, then its whole group.
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  EXPECT_EQ(WaitAgent(agent), -1);
  ::kill(-agent, SIGKILL);
  EXPECT_EQ(c->Status(), "paused");

  auto records = pause::List();
  ASSERT_EQ(records.size(), 1u);
  auto record = pause::Read(records[0]);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_FALSE(pause::OwnerAlive(*record));
  ASSERT_FALSE(pause::Resume(*record));
  ExpectRecovered(c);
}

// A dump that outlives the frozen window is killed at its end, and the
// container runs again, whatever the request's own time limit.
TEST_F(CheckpointCommandTest, FrozenDeadlineEndsAHangingDump) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  InstallHangingCriu();
  WriteConfig("mock", "/run/containerd/containerd.sock", "1");
  const std::string loc = dir_ + "/loc";
  CommandResult r = Checkpoint(loc, c->id());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavik shim failed: frozen window of 1s exceeded during runc checkpoint, container resumed");
  EXPECT_TRUE(InOrder(Read(loc + "/tavik-agent.log"),
                      {"runtime checkpoint err: runc checkpoint killed: deadline exceeded", "resumed by runc"}));
  ExpectRecovered(c);
}

// The export runs inside the plug-in, where the agent cannot poll: a
// containerd that never answers holds it until the frozen window's alarm or
// a stop signal thaws the container from the signal handler.
TEST_F(CheckpointCommandTest, ExportThatNeverEnds) {
  RuncContainer *c = StartContainer();
  ASSERT_NE(c, nullptr);
  struct Case {
    const char *name;
    int signal;  // 0: the alarm ends it
    std::string deadline;
    std::string prefix;
  } cases[] = {
      {"frozen window", 0, "3", "tavik shim failed: frozen window of 3s exceeded during rootfs export"},
      {"SIGTERM", SIGTERM, "60", "tavik shim failed: checkpoint stopped by SIGTERM during rootfs export"},
  };
  int n = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string socket = Sprintf("%s/silent%d.sock", dir_, n);
    SilentSocket containerd(socket);
    ASSERT_TRUE(containerd.ok());
    WriteConfig("containerd", socket, k.deadline);
    const std::string loc = Sprintf("%s/export%d", dir_, n++);
    pid_t agent = StartCheckpoint(loc, c->id(), loc + ".err");
    ASSERT_GT(agent, 0);
    if (k.signal != 0) {
      ASSERT_TRUE(containerd.WaitForClient());
      ASSERT_EQ(::kill(agent, k.signal), 0);
    }
    EXPECT_EQ(WaitAgent(agent), 1);
    const std::string err = Read(loc + ".err");
    EXPECT_EQ(err.rfind(k.prefix, 0), 0u) << err;
    const std::string tail = ", container resumed";
    EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
    ExpectRecovered(c);
  }
}

// When nothing can resume the container (runc refuses, and no freezer cgroup
// is known for it), the command says so in the specified form and the pause
// record stays for the daemon, its owner gone.
TEST_F(CheckpointCommandTest, UnresumableContainerKeepsItsRecord) {
  const std::string fake = InstallFakeRunc();
  const std::string bundle = dir_ + "/bundle";
  ASSERT_FALSE(testing::MakeBusyboxBundle(bundle));
  for (const char *sub : {"state", "pause"}) ASSERT_FALSE(osutil::WriteFile(fake + "/" + sub, "record", 0644));
  for (const char *sub : {"checkpoint", "resume"}) ASSERT_FALSE(osutil::WriteFile(fake + "/" + sub, "fail", 0644));
  // This test process's pid: its freezer cgroup is the root, which cannot be
  // frozen or thawed.
  ASSERT_FALSE(osutil::WriteFile(
      fake + "/state.out",
      Sprintf(R"({"id":"c1","pid":%d,"status":"running","bundle":%q})", static_cast<int>(::getpid()), bundle), 0644));
  const std::string loc = dir_ + "/loc";
  CommandResult r = Checkpoint(loc, "c1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tavik shim failed: original err: runc did not terminate successfully: exit status 1: checkpoint refused "
            "by test\n and resume err: runc resume: exit status 1: resume refused by test (3 attempts), and no "
            "freezer cgroup is known");
  EXPECT_TRUE(InOrder(Read(loc + "/tavik-agent.log"), {"runtime checkpoint err: ", "resume container: c1 failed: "}));
  auto records = pause::List();
  ASSERT_EQ(records.size(), 1u);
  auto record = pause::Read(records[0]);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->id, "c1");
  EXPECT_FALSE(pause::OwnerAlive(*record));
  ::unlink(records[0].c_str());
}

}  // namespace
}  // namespace tavik::shim
