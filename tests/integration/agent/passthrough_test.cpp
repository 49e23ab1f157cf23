// The agent in runc's place: every command it does not handle reaches the real
// runc unchanged, and the caller sees runc's own output and exit status. Runs
// in a private mount namespace, so the product's fixed paths are the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "pkg/osutil/osutil.h"
#include "tests/support/run_command.h"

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
  // with $0 first. PATH holds a link to it, as distributions do.
  std::string InstallRecordingRunc() {
    std::string real = dir_ + "/real-runc";
    EXPECT_FALSE(osutil::WriteFile(real,
                                   "#!/bin/sh\n"
                                   "printf '%s\\n' \"$0\" \"$@\" > " +
                                       dir_ +
                                       "/argv\n"
                                       "echo out; echo err >&2; exit 3\n",
                                   0755));
    EXPECT_FALSE(osutil::MkdirAll(dir_ + "/bin", 0755));
    EXPECT_EQ(::symlink(real.c_str(), (dir_ + "/bin/runc").c_str()), 0);
    return dir_ + "/bin:" + osutil::Getenv("PATH");
  }

  std::string dir_;
};

TEST_F(PassThroughTest, SameAsRunc) {
  ExpectSameAsRunc({"--version"});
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
      {{"--version"},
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
