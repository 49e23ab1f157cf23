// The agent in runc's place: every command it does not handle reaches the real
// runc unchanged, and the caller sees runc's own output and exit status. Runs
// in a private mount namespace, so the product's fixed paths are the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::RunCommand;

CommandOptions WithPath(const std::string &path) {
  CommandOptions options;
  options.env = {"PATH=" + path};
  options.timeout_s = 30;
  return options;
}

std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "<none>";
}

std::string AgentPath() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent"; }

// runc stamps its error lines with the time; two runs a second apart differ.
std::string WithoutTimes(const std::string &text) {
  return std::regex_replace(text, std::regex("time=\"[^\"]*\""), "time=\"T\"");
}

class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration that every handled command would reject: pass-through
    // must not read it.
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", "{not json", 0644));
    // Private views of the host's paths: start from none of the agent's files.
    ::unlink("/var/log/tavik-agent.log");
    std::system("rm -rf /var/run/tavik");
    char tmpl[] = "/tmp/passthrough.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::unlink("/etc/tavik-agent.json");
    std::system(("rm -rf " + dir_).c_str());
  }

  // Runs the same arguments through runc and through the agent.
  void ExpectSameAsRunc(const std::vector<std::string> &args) {
    std::vector<std::string> direct = {"runc"}, agent = {AgentPath()};
    direct.insert(direct.end(), args.begin(), args.end());
    agent.insert(agent.end(), args.begin(), args.end());
    CommandResult want = RunCommand(direct, WithPath(osutil::Getenv("PATH")));
    CommandResult got = RunCommand(agent, WithPath(osutil::Getenv("PATH")));
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(WithoutTimes(got.err), WithoutTimes(want.err));
    ExpectNothingWritten();
  }

  static void ExpectNothingWritten() {
    EXPECT_EQ(::access("/var/log/tavik-agent.log", F_OK), -1);
    EXPECT_EQ(::access("/var/run/tavik", F_OK), -1);
  }

  // A fake runc first on PATH that records its argument vector, one per line,
  // with $0 first, and the environment it was started with, byte for byte.
  // PATH holds a link to it, as distributions do.
  std::string InstallRecordingRunc() {
    std::string real = dir_ + "/real-runc";
    EXPECT_FALSE(osutil::WriteFile(real,
                                   "#!/bin/sh\n"
                                   "printf '%s\\n' \"$0\" \"$@\" > " +
                                       dir_ + "/argv\ncat /proc/$$/environ > " + dir_ +
                                       "/env\n"
                                       "echo out; echo err >&2; exit 3\n",
                                   0755));
    EXPECT_FALSE(osutil::MkdirAll(dir_ + "/bin", 0755));
    EXPECT_EQ(::symlink(real.c_str(), (dir_ + "/bin/runc").c_str()), 0);
    return dir_ + "/bin:" + osutil::Getenv("PATH");
  }

  std::string dir_;
};

TEST_F(PassThroughTest, SameAsRunc) {
  // runc's version options alone: the agent's own lines first, then runc's,
  // untouched.
  for (const char *option : {"--version", "-v"}) {
    CommandResult want = RunCommand({"runc", option}, WithPath(osutil::Getenv("PATH")));
    CommandResult got = RunCommand({AgentPath(), option}, WithPath(osutil::Getenv("PATH")));
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out.rfind("tavik-agent 0.1.0\nCommit: ", 0), 0u) << got.out;
    ASSERT_GT(got.out.size(), want.out.size());
    EXPECT_EQ(got.out.substr(got.out.size() - want.out.size() - 1), "\n" + want.out);
    EXPECT_EQ(got.err, want.err);
    ExpectNothingWritten();
  }
  ExpectSameAsRunc({"--version", "extra"});
  ExpectSameAsRunc({"state", "no-such-container"});
  ExpectSameAsRunc({"--root", dir_ + "/state", "list"});
  ExpectSameAsRunc({"--root", dir_ + "/state", "delete", "no-such-container"});
  ExpectSameAsRunc({"no-such-subcommand"});
  // Without the checkpoint location the agent's own words belong to runc.
  ExpectSameAsRunc({"checkpoint", "--image-path", dir_ + "/ckpt", "no-such-container"});
  ExpectSameAsRunc({"resume", "no-such-container"});
}

TEST_F(PassThroughTest, ShimOptionsReachRuncUnchangedAndInOrder) {
  std::string path = InstallRecordingRunc();
  std::vector<std::string> args = {"--root",
                                   "/run/containerd/runc/default",
                                   "--log",
                                   "/b/log.json",
                                   "--log-format",
                                   "json",
                                   "--root=/x",
                                   "-no-subreaper",
                                   "kill",
                                   "--pid-file",
                                   "/b/init.pid",
                                   "--console-socket",
                                   "/tmp/c.sock",
                                   "",
                                   "c1"};
  std::vector<std::string> argv = {AgentPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult got = RunCommand(argv, WithPath(path));
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "out\n");
  EXPECT_EQ(got.err, "err\n");

  std::string expected = dir_ + "/real-runc\n";  // links resolved for element 0
  for (const auto &a : args) expected += a + "\n";
  auto recorded = osutil::ReadFile(dir_ + "/argv");
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, expected);
  ExpectNothingWritten();
}

// Installed under the name "runc" in a directory first on PATH (as
// containerd's opt bin directory is for its shims), the agent must pass over
// itself and reach the real runtime behind it.
TEST_F(PassThroughTest, SkipsItselfOnPath) {
  std::string path = InstallRecordingRunc();
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/opt-bin", 0755));
  ASSERT_EQ(::symlink(AgentPath().c_str(), (dir_ + "/opt-bin/runc").c_str()), 0);
  CommandResult got = RunCommand({dir_ + "/opt-bin/runc", "state", "c1"}, WithPath(dir_ + "/opt-bin:" + path));
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "out\n");
  auto recorded = osutil::ReadFile(dir_ + "/argv");
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, dir_ + "/real-runc\nstate\nc1\n");
}

// Runs `argv` with exactly `env` (duplicates and all, which RunCommand
// would merge); returns the exit status.
int RunWithExactEnv(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real runtime gets the agent's environment as the agent got it: order,
// duplicates, empty values and the agent's own variables included; with the
// pass-through mark set even a handled word is passed on unparsed.
TEST_F(PassThroughTest, EnvironmentKeptExactly) {
  std::string path = InstallRecordingRunc();
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
  };
  const Case cases[] = {
      {"unhandled command", {"state", "c1"}, {"TAVIK_CHECKPOINT_PATH=", "NOTIFY_SOCKET=/x"}},
      {"checkpoint without a location", {"checkpoint", "c1"}, {"ZZ=1", "AA=2", "ZZ=3", "MULTI=a\nb", "EMPTY="}},
      {"handled word with the mark", {"create", "--bundle", "/b", "c1"}, {"TAVIK_PASS_THROUGH=1", "A=1"}},
      {"checkpoint with a location and the mark",
       {"checkpoint", "--image-path", "/l", "c1"},
       {"TAVIK_CHECKPOINT_PATH=/l", "TAVIK_PASS_THROUGH=1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"PATH=" + path};
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    std::vector<std::string> argv = {AgentPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ::unlink((dir_ + "/env").c_str());
    EXPECT_EQ(RunWithExactEnv(argv, env), 3);
    std::string want;
    for (const auto &e : env) want += e + '\0';
    EXPECT_EQ(Slurp(dir_ + "/env"), want);
    std::string args = dir_ + "/real-runc\n";
    for (const auto &a : c.args) args += a + "\n";
    EXPECT_EQ(Slurp(dir_ + "/argv"), args);
  }
  ExpectNothingWritten();
}

// A copy of the agent installed as "runc" first on the PATH of a handled
// checkpoint (a copy: a link would be recognised as the agent itself). The
// handler's runc calls carry the pass-through mark, so the copy passes each
// one to the real runc: the checkpoint is written, the container runs on,
// and no agent starts another.
TEST_F(PassThroughTest, HandledCheckpointWithTheAgentAsRuncFirstOnPathDoesNotRecurse) {
  testing::BecomeSubreaper();
  const std::string root = dir_ + "/state", bundle = dir_ + "/bundle", location = dir_ + "/location";
  ASSERT_FALSE(testing::MakeBusyboxBundle(bundle));
  auto container = testing::RuncContainer::Run(root, bundle, testing::UniqueContainerId("pt-nested"));
  ASSERT_TRUE(container.ok()) << container.error().message();
  ASSERT_GT(testing::WaitCounterAbove(bundle, 2, 20), 2) << "the counter did not run";

  ::unlink("/etc/tavik-agent.json");  // made anew with the mode the agent requires
  ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", "{\"engine_name\": \"mock\"}", 0600));
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/opt-bin", 0755));
  ASSERT_EQ(std::system(("cp " + AgentPath() + " " + dir_ + "/opt-bin/runc").c_str()), 0);
  CommandOptions options = WithPath(dir_ + "/opt-bin:/opt/tavik-criu/bin:" + osutil::Getenv("PATH"));
  options.env.push_back("TAVIK_CHECKPOINT_PATH=" + location);
  options.timeout_s = 120;
  CommandResult got =
      RunCommand({AgentPath(), "checkpoint", "--image-path", location, "--root", root, (*container)->id()}, options);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 0) << got.err << Slurp(location + "/tavik-agent.log");
  EXPECT_TRUE(std::filesystem::exists(location + "/image/inventory.img")) << "runc and CRIU wrote no image";
  // The copy handled nothing: a nested checkpoint would log into the image.
  EXPECT_FALSE(std::filesystem::exists(location + "/image/tavik-agent.log"));
  EXPECT_EQ((*container)->Status(), "running");
  long now = testing::ReadCounter(bundle);
  EXPECT_GT(testing::WaitCounterAbove(bundle, now, 20), now) << "the container was left frozen";
  EXPECT_EQ(testing::CountLiveProcesses({dir_ + "/opt-bin/runc"}), 0);
}

// The fixture's configuration is refused, and a create that names no
// checkpoint goes to runc all the same. With a copy of the agent installed
// as "runc" first on PATH, that pass-through must carry the mark too, or the
// copy would take the create for its own and start the handlers again.
TEST_F(PassThroughTest, CreatePassedThroughAfterARefusedConfigurationCarriesTheMark) {
  std::string path = InstallRecordingRunc();
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/opt-bin", 0755));
  ASSERT_EQ(std::system(("cp " + AgentPath() + " " + dir_ + "/opt-bin/runc").c_str()), 0);
  const std::string bundle = dir_ + "/bundle";
  ASSERT_FALSE(osutil::MkdirAll(bundle + "/rootfs", 0755));
  ASSERT_FALSE(osutil::WriteFile(bundle + "/config.json",
                                 R"({"ociVersion":"1.0.2","process":{"args":["sh"],"env":["PATH=/bin"]},)"
                                 R"("root":{"path":"rootfs"}})",
                                 0644));
  CommandResult got =
      RunCommand({AgentPath(), "create", "--bundle", bundle, "c1"}, WithPath(dir_ + "/opt-bin:" + path));
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 3) << got.err;
  EXPECT_EQ(Slurp(dir_ + "/argv"), dir_ + "/real-runc\ncreate\n--bundle\n" + bundle + "\nc1\n");
  EXPECT_NE(Slurp(dir_ + "/env").find(std::string("TAVIK_PASS_THROUGH=1") + '\0'), std::string::npos);
}

TEST_F(PassThroughTest, FailuresBeforeTheExec) {
  std::string path = InstallRecordingRunc();
  struct Case {
    std::vector<std::string> args;
    std::string env_path;
    std::string err;
  };
  const Case cases[] = {
      {{"state", "--root"}, path, "tavik shim failed: --root require value"},
      {{"create", "-b"}, path, "tavik shim failed: --bundle require value"},
      {{"--bundle"}, path, "tavik shim failed: --bundle require value"},
      {{"checkpoint", "--image-path"}, path, "tavik shim failed: --image-path require value"},
      {{"list"},
       "/nonexistent",
       "tavik shim failed: failed to find the path of runtime: exec: \"runc\": executable file not found in $PATH"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {AgentPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult got = RunCommand(argv, WithPath(c.env_path));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err);  // no line feed
    EXPECT_EQ(got.out, "");
  }
  // The front alone, without the program of the handled commands: a
  // handled command fails, and is not passed through either.
  ASSERT_FALSE(osutil::MkdirAll(dir_ + "/lone", 0755));
  ASSERT_EQ(std::system(("cp " + AgentPath() + " " + dir_ + "/lone/tavik-agent").c_str()), 0);
  CommandResult lone = RunCommand({dir_ + "/lone/tavik-agent", "start", "c1"}, WithPath(path));
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(lone.err, "tavik shim failed: failed to start the agent's handlers: exec " + dir_ +
                          "/lone/tavik-agent-handlers: no such file or directory");
  EXPECT_EQ(::access((dir_ + "/argv").c_str(), F_OK), -1) << "nothing may be passed through";
  ExpectNothingWritten();
}

TEST_F(PassThroughTest, EmptyCommandLineIsFatal) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    char *argv[] = {nullptr};
    char *envp[] = {nullptr};
    ::execve(AgentPath().c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text.rfind("panic err: ", 0), 0u) << text;
  EXPECT_EQ(text.back() == '\n', false);
}

TEST_F(PassThroughTest, HandledCommandReadsTheConfiguration) {
  // The same broken configuration stops a handled command before runc.
  std::string path = InstallRecordingRunc();
  CommandResult got = RunCommand({AgentPath(), "start", "c1"}, WithPath(path));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "tavik shim failed: agent config file with invalid mode: -rw-r--r--");
  EXPECT_EQ(::access((dir_ + "/argv").c_str(), F_OK), -1);
  EXPECT_EQ(::access("/var/log/tavik-agent.log", F_OK), 0);
}

}  // namespace
}  // namespace tavik
