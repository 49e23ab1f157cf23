// The runc backend against a recording stand-in for runc (first on PATH), and
// the mock backend and registry. Runs in a private mount namespace: Restore
// writes below /var/run/tavik.
#include "pkg/shim/runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/runtime/bounded_restore.h"
#include "pkg/shim/runtime/mock.h"
#include "pkg/shim/runtime/runc.h"
#include "tests/support/runc_container.h"
#include "tests/support/temp_dir.h"

namespace tavik::runtime {
namespace {

// Splits on newlines and drops them: a\nb\n gives {a, b}, a last line without a newline still
// counts, an empty line between two newlines is kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Keeps the permission bits together with setuid, setgid and sticky (mask 07777), and gives 0 when
// stat fails, so a missing path never matches an expected mode such as 0750.
unsigned ModeOf(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A stand-in for runc that records its arguments (one a line) and
// environment, then prints `out` on standard output, `err` on standard error
// and exits with the status in `exit`, each file read when present.
class FakeRuncTest : public ::testing::Test {
 protected:
  // The script named runc goes first on PATH, so every runc call in these tests runs it; logging
  // goes to test.log, which Log() searches.
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    // Standard error is written before standard output, which fixes the order of the shared buffer
    // that later checks compare. Without an exit file, cat fails and the status falls back to 0.
    std::string script = "#!/bin/sh\nd=" + dir_ +
                         "\nprintf '%s\\n' \"$@\" > \"$d/args\"\nenv > \"$d/env\"\n"
                         "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                         "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n";
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/runc", script, 0755));
    path_ = osutil::Getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
    glog::InitLog("[test] ", dir_ + "/test.log");
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    glog::InitLog("[test] ", "");
  }

  // All three files are written, so an empty err still exists and prints nothing; the answer holds
  // for every later call until the next Respond.
  void Respond(const std::string &out, int exit, const std::string &err = "") {
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/out", out, 0644));
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/err", err, 0644));
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/exit", std::to_string(exit), 0644));
  }
  // The script truncates both files on each run, so these show only the latest runc call.
  std::vector<std::string> Args() { return Lines(osutil::ReadFile(dir_ + "/args").value()); }
  std::vector<std::string> Env() { return Lines(osutil::ReadFile(dir_ + "/env").value()); }
  std::string Log() { return osutil::ReadFile(dir_ + "/test.log").value(); }

  testing::TempDir temp_;
  std::string dir_, path_;
};

// With a root, --root and its value come before the subcommand; after Init("") no global option is
// passed. State is given {} because empty output would not parse as a JSON object.
TEST_F(FakeRuncTest, CommandLines) {
  RuncRuntime runc(osutil::Environ());
  runc.Init("/run/containerd/runc/default");
  ASSERT_FALSE(runc.Pause("c1"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--root", "/run/containerd/runc/default", "pause", "c1"}));
  ASSERT_FALSE(runc.Resume("c1"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--root", "/run/containerd/runc/default", "resume", "c1"}));

  runc.Init("");
  Respond("{}", 0);
  ASSERT_TRUE(runc.State("c1").ok());
  EXPECT_EQ(Args(), (std::vector<std::string>{"state", "c1"}));
}

// Before Init, every operation returns the not-init error at once: runc never runs, so there is no
// args file, and Checkpoint creates no directory.
TEST_F(FakeRuncTest, BeforeInitNothingRuns) {
  RuncRuntime runc(osutil::Environ());
  EXPECT_EQ(runc.Pause("c1").message(), "runc client not init");
  EXPECT_EQ(runc.Resume("c1").message(), "runc client not init");
  EXPECT_EQ(runc.State("c1").error().message(), "runc client not init");
  EXPECT_EQ(runc.Checkpoint(dir_ + "/loc", "c1", {}).message(), "runc client not init");
  EXPECT_FALSE(::access((dir_ + "/args").c_str(), F_OK) == 0);
  EXPECT_FALSE(::access((dir_ + "/loc").c_str(), F_OK) == 0);
}

// Both variables are set before the backend copies the process environment; only the exact name
// NOTIFY_SOCKET is removed, and a longer name sharing its prefix stays.
TEST_F(FakeRuncTest, NotifySocketIsKeptFromRunc) {
  ::setenv("NOTIFY_SOCKET", "/run/x", 1);
  ::setenv("NOTIFY_SOCKETX", "1", 1);
  RuncRuntime runc(osutil::Environ());
  runc.Init("/r");
  ASSERT_FALSE(runc.Pause("c1"));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("NOTIFY_SOCKETX");
  auto env = Env();
  EXPECT_EQ(std::count(env.begin(), env.end(), "NOTIFY_SOCKET=/run/x"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "NOTIFY_SOCKETX=1"), 1);
}

// runc's environment is the backend's, as it was given, then the call's
// own entries, which win: the process's environment plays no part.
TEST_F(FakeRuncTest, CheckpointEnvironmentIsTheBackendsThenTheCalls) {
  RuncRuntime runc({"PATH=" + osutil::Getenv("PATH"), "CRIU_LOG_LEVEL=2", "NOTIFY_SOCKET=/run/x", "KEEP=1"});
  runc.Init("/r");
  ::setenv("FROM_THE_PROCESS", "1", 1);
  // FROM_THE_PROCESS is set only after the backend is built, and NOTIFY_SOCKET is in the backend's
  // list; neither reaches the script, because the process environment is unused and run strips
  // NOTIFY_SOCKET.
  Error err = runc.Checkpoint(dir_ + "/loc", "c1", {"CRIU_LOG_LEVEL=3", "CRIU_CALL_BY_TAVIK=1"});
  ::unsetenv("FROM_THE_PROCESS");
  ASSERT_FALSE(err) << err.message();
  auto env = Env();
  for (const char *entry : {"CRIU_LOG_LEVEL=3", "CRIU_CALL_BY_TAVIK=1", "KEEP=1"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), 1) << entry;
  }
  for (const char *entry : {"CRIU_LOG_LEVEL=2", "NOTIFY_SOCKET=/run/x", "FROM_THE_PROCESS=1"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), 0) << entry;
  }
}

TEST_F(FakeRuncTest, FailuresCarryRuncsOutput) {
  RuncRuntime runc(osutil::Environ());
  runc.Init("/r");
  // Exit 1 with output on both streams: the message is runc's fixed prefix and the exit status,
  // then standard error before standard output, in the order the script writes them.
  Respond("container c1 does not exist\n", 1, "stderr line\n");
  // Both streams share one buffer, in the order written.
  EXPECT_EQ(runc.Pause("c1").message(),
            "runc did not terminate successfully: exit status 1: stderr line\ncontainer c1 does not exist\n");

  ::setenv("PATH", "/nonexistent", 1);
  // With no runc on PATH the child cannot start, and run appends the literal <nil> after the start
  // error, which is how this message ends.
  EXPECT_EQ(runc.Resume("c1").message(), "exec: \"runc\": executable file not found in $PATH: <nil>");
}

TEST_F(FakeRuncTest, StateParsesRuncsJson) {
  RuncRuntime runc(osutil::Environ());
  runc.Init("/r");
  // Keys match without regard to case, so ID and Status fill their fields; keys StateInfo lacks,
  // such as ociVersion, created, annotations and owner, are skipped whatever their type.
  Respond(R"({"ociVersion":"1.0.2","ID":"c1","pid":4242,"Status":"paused","bundle":"/b",)"
          R"("rootfs":"/b/rootfs","created":"2024-01-01T00:00:00Z","annotations":{"a":"b"},"owner":""})",
          0);
  auto state = runc.State("c1");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->ID, "c1");
  EXPECT_EQ(state->Pid, 4242);
  EXPECT_EQ(state->Status, "paused");
  EXPECT_EQ(state->Bundle, "/b");
  EXPECT_EQ(state->Rootfs, "/b/rootfs");

  // A warning on standard error lands before the JSON and spoils it.
  Respond(R"({"id":"c1","status":"running"})", 0, "level=warning msg=\"x\"\n");
  EXPECT_FALSE(runc.State("c1").ok());
  // A string where Pid needs an integer fails the whole state, not just that field.
  Respond(R"({"id":"c1","pid":"many"})", 0);
  EXPECT_FALSE(runc.State("c1").ok());
}

TEST_F(FakeRuncTest, CheckpointPreparesTheLocationAndDumps) {
  RuncRuntime runc(osutil::Environ());
  runc.Init("/run/containerd/runc/default");
  const std::string loc = dir_ + "/data/ckpt/c1";
  // The image and work directories land at loc/image and loc/image/work, and the id file at
  // loc/container.id; the fixed options come before the container id, which is last.
  ASSERT_FALSE(runc.Checkpoint(loc, "c1", {}));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--root", "/run/containerd/runc/default", "checkpoint", "--image-path",
                                              loc + "/image", "--work-path", loc + "/image/work", "--ext-unix-sk",
                                              "--file-locks", "--leave-running", "c1"}));
  EXPECT_EQ(ModeOf(loc + "/image"), 0750u);
  EXPECT_EQ(ModeOf(loc + "/image/work"), 0750u);
  EXPECT_EQ(ModeOf(loc + "/container.id"), 0640u);
  EXPECT_EQ(osutil::ReadFile(loc + "/container.id").value(), "c1");

  // Established connections asked for: runc takes them into the dump.
  runc.SetCriuOptions({true});
  ASSERT_FALSE(runc.Checkpoint(loc, "c1", {}));
  // --tcp-established is inserted just before the id, so it is the second-to-last argument.
  EXPECT_EQ(Args().end()[-2], "--tcp-established");
  runc.SetCriuOptions({});

  // Again into the same location, with a longer id first: the file is
  // rewritten whole, and a failed dump still leaves it behind.
  ASSERT_FALSE(runc.Checkpoint(loc, "c1-longer", {}));
  Respond("criu failed: type NOTIFY errno 0\n", 1);
  Error err = runc.Checkpoint(loc, "c1", {});
  EXPECT_EQ(err.message(), "runc did not terminate successfully: exit status 1: criu failed: type NOTIFY errno 0\n");
  // The content is c1 alone, with nothing left over from c1-longer, so the write replaced the
  // whole file before the failing dump ran.
  EXPECT_EQ(osutil::ReadFile(loc + "/container.id").value(), "c1");
}

TEST_F(FakeRuncTest, CheckpointLogsWhatItCouldNotCreate) {
  RuncRuntime runc(osutil::Environ());
  runc.Init("/r");
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/file", "", 0644));
  // A file where the location should be a directory makes the first MkdirAll fail; each case stops
  // at its own step and logs which step failed, and none of them reaches runc.
  EXPECT_TRUE(runc.Checkpoint(dir_ + "/file", "c1", {}));
  EXPECT_NE(Log().find("Create image path: " + dir_ + "/file/image, err: "), std::string::npos);

  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/loc/image", 0750));
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/loc/image/work", "", 0644));
  EXPECT_TRUE(runc.Checkpoint(dir_ + "/loc", "c1", {}));
  EXPECT_NE(Log().find("Create work path: " + dir_ + "/loc/image/work, err: "), std::string::npos);

  // A directory at container.id makes the id write fail; this log line names the id, c1, not the
  // path.
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/loc2/container.id", 0750));
  EXPECT_TRUE(runc.Checkpoint(dir_ + "/loc2", "c1", {}));
  EXPECT_NE(Log().find("Create container id file: c1, err: "), std::string::npos);
  EXPECT_FALSE(::access((dir_ + "/args").c_str(), F_OK) == 0);
}

TEST_F(FakeRuncTest, RestoreRewritesTheShimsCreateLine) {
  // Once the program name is dropped, this line holds create three times. The rewrite loop stops
  // before the last element, so the first two become restore, and the last is popped afterwards to
  // make room for the restore options and the id.
  const std::vector<std::string> line = {"tavik-agent", "--root",      "/run/containerd/runc/k8s.io",
                                         "--log",       "/b/log.json", "--log-format",
                                         "json",        "create",      "--bundle",
                                         "create",      "--created",   "--pid-file",
                                         "/b/init.pid", "create"};
  ::setenv("CRIU_LOG_LEVEL", "2", 1);
  ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
  RuncRuntime runc(osutil::Environ());
  // Restore takes its global options from the line, so this root never reaches runc.
  runc.Init("/ignored");
  Error err = runc.Restore("/img", "c1", "k8s.io", line, {"CRIU_FAULT=130", "CRIU_LOG_LEVEL=4"});
  ::unsetenv("CRIU_LOG_LEVEL");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(err) << err.message();

  // layout::RestoreWorkDir joins the root name and the id as k8s.io_c1 under
  // /var/run/tavik/restore.
  const std::string work = "/var/run/tavik/restore/k8s.io_c1/work";
  const std::vector<std::string> want = {"--root",       "/run/containerd/runc/k8s.io",
                                         "--log",        "/b/log.json",
                                         "--log-format", "json",
                                         "restore",      "--bundle",
                                         "restore",      "--created",
                                         "--pid-file",   "/b/init.pid",
                                         "--detach",     "--ext-unix-sk",
                                         "--file-locks", "--image-path",
                                         "/img/image",   "--work-path",
                                         work,           "c1"};
  EXPECT_EQ(Args(), want);
  EXPECT_EQ(ModeOf(work), 0750u);
  auto env = Env();
  // The call's CRIU_LOG_LEVEL=4 follows the backend's =2 and is the value the script sees.
  EXPECT_EQ(std::count(env.begin(), env.end(), "CRIU_LOG_LEVEL=4"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "CRIU_LOG_LEVEL=2"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "CRIU_FAULT=130"), 1);
  // Unlike pause, state and checkpoint, restore keeps NOTIFY_SOCKET.
  EXPECT_EQ(std::count(env.begin(), env.end(), "NOTIFY_SOCKET=/run/notify"), 1);
  std::string log = Log();
  EXPECT_NE(log.find("Calling runc restore args: [--root /run/containerd/runc/k8s.io"), std::string::npos);
  EXPECT_NE(log.find("Calling runc restore c1 success"), std::string::npos);

  runc.SetCriuOptions({true});
  ASSERT_FALSE(runc.Restore("/img", "c1", "k8s.io", line, {}));
  // As with checkpoint, the flag sits just before the id.
  EXPECT_EQ(Args().end()[-2], "--tcp-established");
  runc.SetCriuOptions({});

  // A repeated restore reuses the work path; runc's failure is its exit status.
  Respond("", 1);
  // A failed restore returns only the exit status as its message.
  EXPECT_EQ(runc.Restore("/img", "c1", "k8s.io", line, {}).message(), "exit status 1");
  EXPECT_EQ(Log().find("Calling runc restore c1 success"), log.find("Calling runc restore c1 success"));

  ASSERT_FALSE(osutil::MkdirAll("/var/run/tavik/restore", 0750));
  // A file where the work directory's parent should be makes MkdirAll fail, so Restore logs the
  // failure and returns before runc runs.
  ASSERT_FALSE(osutil::WriteFile("/var/run/tavik/restore/default_c2", "", 0644));
  EXPECT_TRUE(runc.Restore("/img", "c2", "default", line, {}));
  EXPECT_NE(Log().find("create work dir failed: "), std::string::npos);
}

TEST(MockRuntimeTest, FailsExactlyOnAnEmptyFirstArgument) {
  // The mock accepts any name and root; only whether the first argument is empty matters, so the
  // empty id passed to Checkpoint and Restore below still succeeds.
  auto mock = GetRuntime("mock", "/r", {});
  EXPECT_EQ(mock->Pause("").message(), "mock runtime Error");
  EXPECT_EQ(mock->Resume("").message(), "mock runtime Error");
  EXPECT_EQ(mock->State("").error().message(), "mock runtime Error");
  EXPECT_EQ(mock->Checkpoint("", "c1", {}).message(), "mock runtime Error");
  EXPECT_EQ(mock->Restore("", "c1", "default", {}, {}).message(), "mock runtime Error");
  EXPECT_FALSE(mock->Pause("c1"));
  EXPECT_FALSE(mock->Resume("c1"));
  EXPECT_FALSE(mock->Checkpoint("/l", "", {}));
  EXPECT_FALSE(mock->Restore("/l", "", "", {}, {}));
  auto state = mock->State("c1");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Status, "");
  EXPECT_EQ(state->Pid, 0);
}

TEST_F(FakeRuncTest, RegistryFallsBackToRunc) {
  // Every lookup is a backend of its own: a later one with another root
  // leaves an earlier one as it was.
  auto first_runc = GetRuntime("runc", "/a", osutil::Environ());
  auto second_runc = GetRuntime("runc", "/b", osutil::Environ());
  EXPECT_NE(first_runc.get(), second_runc.get());
  ASSERT_FALSE(first_runc->Pause("c1"));
  // Pausing through the first backend shows its own root, /a, even after the second was built with
  // /b.
  EXPECT_EQ(Args(), (std::vector<std::string>{"--root", "/a", "pause", "c1"}));
  EXPECT_NE(dynamic_cast<MockRuntime *>(GetRuntime("mock", "", {}).get()), nullptr);

  // crun is not registered, so the lookup falls back to runc but keeps the root it was given.
  auto fallback = GetRuntime("crun", "/run/crun", osutil::Environ());
  ASSERT_NE(dynamic_cast<RuncRuntime *>(fallback.get()), nullptr);
  ASSERT_FALSE(fallback->Pause("c1"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--root", "/run/crun", "pause", "c1"}));
  std::string log = Log();
  const std::string line = "invalid runtime config: crun, ignore error and use default runc runtime";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  // Each unknown lookup logs the fallback once; the runc and mock lookups log nothing of the kind.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

}  // namespace
}  // namespace tavik::runtime

namespace tavik::runtime {
namespace {

// A runc whose CRIU never finishes, quietly or writing its log without end:
// past either bound it goes with everything it started.
TEST_F(FakeRuncTest, BoundedRestoreKillsTheWholeTree) {
  // Both cases share this log path, and it is removed before each case, so the size check sees
  // only that case's writes.
  const std::string log = dir_ + "/restore.log";
  struct Case {
    const char *name;
    std::string body;  // what the stand-in does after starting its child
    std::chrono::seconds limit;
    std::string error;
  };
  // In the time-limit case the script sleeps past a 1 s deadline. In the log-ceiling case it
  // writes 1001-byte lines without end under a 600 s limit, so only the 1 MiB cap can stop it.
  const std::vector<Case> cases = {
      {"time limit", "exec sleep 1000", std::chrono::seconds(1),
       "runc restore did not finish within its time limit of 1 s: runc, CRIU and the processes being restored were "
       "killed"},
      {"log ceiling", "while :; do printf '%01000d\\n' 0; done >> " + log, std::chrono::seconds(600),
       "runc restore wrote more than 1 MiB to " + log},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log.c_str());
    // Each case's script starts a background sleep and records its pid before running the case
    // body, so the check below can tell whether a grandchild outlived the kill.
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/runc",
                                   "#!/bin/sh\nsleep 1000 &\necho $! > " + dir_ + "/child\n" + c.body + "\n", 0755));
    RestoreBounds bounds;
    bounds.deadline = std::chrono::steady_clock::now() + c.limit;
    bounds.timeout_s = c.limit.count();
    bounds.log_path = log;
    // 1 << 20 is 1048576 bytes, the 1 MiB that the log-ceiling message names.
    bounds.log_cap = 1 << 20;
    bool killed = false;
    Error err = RunBoundedRestore({"restore", "c1"}, osutil::Environ(), bounds, &killed);
    EXPECT_TRUE(killed);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    pid_t child = std::stoi(osutil::ReadFile(dir_ + "/child").value());
    // SIGKILL is sent before the call returns; the end follows at once.
    for (int i = 0; i < 1000 && testing::ProcessAlive(child); ++i) ::usleep(10000);
    // After up to 1000 waits of 10 ms, about 10 s in all, the background sleep the script started
    // must be gone along with the rest of the tree.
    EXPECT_FALSE(testing::ProcessAlive(child));
    struct stat st {};
    // In the time-limit case the script never writes, so the log may be absent; when it exists,
    // its size must not exceed the cap.
    if (::stat(log.c_str(), &st) == 0) {
      EXPECT_LE(st.st_size, 1 << 20);
    }
  }

  // A runc that ends on its own is only waited for.
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/runc", "#!/bin/sh\nexit 3\n", 0755));
  // Starts as true, so the call must clear it when runc exits by itself.
  bool killed = true;
  // Default bounds carry no deadline, and the script's exit 3 comes back as exit status 3.
  EXPECT_EQ(RunBoundedRestore({"restore", "c1"}, osutil::Environ(), {}, &killed).message(), "exit status 3");
  EXPECT_FALSE(killed);
}

}  // namespace
}  // namespace tavik::runtime
