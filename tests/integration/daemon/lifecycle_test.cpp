// The real daemon's start-up, lock, readiness, signals and housekeeping
// timer, in a private mount namespace (ISOLATED).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/integration/daemon/daemon_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fixture_.SetUp()); }
  void TearDown() override { fixture_.TearDown(); }

  static mode_t Mode(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  DaemonFixture fixture_;
};

TEST_F(LifecycleTest, DefaultStartServesNothingAndEndsOnTerm) {
  pid_t pid = fixture_.Start({}, {}, 077);
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "checkpoint HTTP service disabled, running watcher/log only"));
  EXPECT_FALSE(fs::exists(DaemonFixture::kSocket));
  // The pid alone, no line end.
  EXPECT_EQ(ReadFile(DaemonFixture::kPidFile), std::to_string(pid));
  // Exactly 0750 whatever the umask.
  EXPECT_EQ(Mode("/var/lib/tavik") & 07777, 0750u);
  EXPECT_EQ(Mode("/var/run/tavik") & 07777, 0750u);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(fixture_.WaitExit(pid), 1);
  std::string out = fixture_.Output(pid);
  EXPECT_NE(out.find("got term signal.\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(DaemonFixture::kPidFile));
}

TEST_F(LifecycleTest, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
  pid_t first = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  struct stat before {};
  ASSERT_EQ(::stat(DaemonFixture::kSocket, &before), 0);

  pid_t second = fixture_.Start({"--disable-checkpoint=false"});
  EXPECT_EQ(fixture_.WaitExit(second), 1);
  EXPECT_NE(fixture_.Output(second).find("tavik is running, stop old first\n"), std::string::npos)
      << fixture_.Output(second);

  struct stat after {};
  ASSERT_EQ(::stat(DaemonFixture::kSocket, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(DaemonFixture::kPidFile), std::to_string(first));
  auto resp = HttpRequest("GET", "/");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "This is tavik.\n");

  ASSERT_EQ(::kill(first, SIGINT), 0);
  EXPECT_EQ(fixture_.WaitExit(first), 1);
  EXPECT_NE(fixture_.Output(first).find("got term signal."), std::string::npos);
  EXPECT_FALSE(fs::exists(DaemonFixture::kSocket));
  EXPECT_FALSE(fs::exists(DaemonFixture::kPidFile));
}

TEST_F(LifecycleTest, LeftoversOfACrashAreCoveredAndTheSocketIsPrivate) {
  // What a killed daemon leaves: a bound socket file and a pid file with a
  // longer number.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, DaemonFixture::kSocket);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ::close(s);
  std::ofstream(DaemonFixture::kPidFile) << "999999999\n";

  pid_t pid = fixture_.Start({"-disable-checkpoint=false"}, {}, 0);
  ASSERT_TRUE(fixture_.WaitForSocket());
  std::string out = fixture_.Output(pid);
  EXPECT_NE(out.find("warn: tavik abnormal exit, just remove residual file: /var/run/tavik/tavik.sock\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(DaemonFixture::kPidFile), std::to_string(pid));
  // Owner only, though the daemon runs with umask 0.
  EXPECT_EQ(Mode(DaemonFixture::kSocket), static_cast<mode_t>(S_IFSOCK | 0700));
  // Nothing of the staging directory is left beside it.
  EXPECT_EQ(CountEntries("/var/run/tavik"), 2);

  // A daemon killed outright leaves both files; the next start copes.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  fixture_.WaitExit(pid);
  pid_t next = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForOutput(next, "just remove residual file"));
  ASSERT_TRUE(fixture_.WaitForSocket());
  EXPECT_EQ(ReadFile(DaemonFixture::kPidFile), std::to_string(next));
}

TEST_F(LifecycleTest, ReadinessAndStoppingDatagrams) {
  // A real datagram socket by path, and one in the abstract namespace.
  for (std::string name : {fixture_.scratch() + "/notify", std::string("@tavik-test-notify")}) {
    SCOPED_TRACE(name);
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), len), 0) << std::strerror(errno);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    pid_t pid = fixture_.Start({}, {"NOTIFY_SOCKET=" + name});
    char buf[64] = {};
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
    // The manager learns that the exit that follows is a stop, not a crash.
    ::kill(pid, SIGTERM);
    n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "STOPPING=1");
    ::close(s);
    EXPECT_EQ(fixture_.WaitExit(pid), 1);
  }

  std::string nowhere = fixture_.scratch() + "/nobody";
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"}, {"NOTIFY_SOCKET=" + nowhere});
  EXPECT_EQ(fixture_.WaitExit(pid), 1);
  EXPECT_NE(fixture_.Output(pid).find("notify systemd failed: dial unixgram " + nowhere +
                                      ": connect: no such file or directory\n"),
            std::string::npos)
      << fixture_.Output(pid);
  // Readiness comes before the service: no socket was made.
  EXPECT_FALSE(fs::exists(DaemonFixture::kSocket));
}

TEST_F(LifecycleTest, CommandLine) {
  pid_t pid = fixture_.Start({"version", "-bogus"});
  EXPECT_EQ(fixture_.WaitExit(pid), 0);
  EXPECT_EQ(fixture_.Output(pid).rfind("tavik 0.1.0\nCommit: ", 0), 0u) << fixture_.Output(pid);
  EXPECT_NE(fixture_.Output(pid).find("\nBuild Date: "), std::string::npos);
  EXPECT_EQ(CountEntries("/var/run/tavik"), 0) << "version touches nothing";

  pid = fixture_.Start({"-bogus"});
  EXPECT_EQ(fixture_.WaitExit(pid), 2);
  EXPECT_EQ(fixture_.Output(pid).rfind("flag provided but not defined: -bogus\nUsage of tavik:\n", 0), 0u)
      << fixture_.Output(pid);
  EXPECT_NE(fixture_.Output(pid).find("disable checkpoint HTTP service (default true)"), std::string::npos);

  pid = fixture_.Start({"-disable-checkpoint=maybe"});
  EXPECT_EQ(fixture_.WaitExit(pid), 2);

  // A word the daemon does not take starts no daemon: refused with the
  // usage before anything is touched.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"-disable-checkpoint", "false"}}) {
    pid = fixture_.Start(args);
    EXPECT_EQ(fixture_.WaitExit(pid), 2) << args.back();
    EXPECT_EQ(fixture_.Output(pid).rfind("unexpected argument \"" + args.back() + "\"", 0), 0u) << fixture_.Output(pid);
    EXPECT_NE(fixture_.Output(pid).find("Usage of tavik:\n"), std::string::npos);
    EXPECT_EQ(CountEntries("/var/run/tavik"), 0);
  }

  pid = fixture_.Start({"--version"});
  EXPECT_EQ(fixture_.WaitExit(pid), 0);
  EXPECT_EQ(fixture_.Output(pid).rfind("tavik 0.1.0\nCommit: ", 0), 0u) << fixture_.Output(pid);

  pid = fixture_.Start({"-help"});
  EXPECT_EQ(fixture_.WaitExit(pid), 0);
  EXPECT_EQ(fixture_.Output(pid).rfind("Usage of tavik:\n", 0), 0u);

  pid = fixture_.Start({"-work-dir", "relative/dir"});
  EXPECT_EQ(fixture_.WaitExit(pid), 1);
  EXPECT_NE(fixture_.Output(pid).find("workdir required absolute dir\n"), std::string::npos);

  std::string file = fixture_.scratch() + "/file";
  std::ofstream(file) << "x";
  pid = fixture_.Start({"-work-dir=" + file});
  EXPECT_EQ(fixture_.WaitExit(pid), 1);
  EXPECT_NE(fixture_.Output(pid).find("create dir: " + file + " failed: mkdir " + file + ": not a directory\n"),
            std::string::npos)
      << fixture_.Output(pid);

  // "version" after a flag is only an ignored argument; a trailing slash of
  // the work directory goes.
  fixture_.WriteAgent("exit 0");
  pid = fixture_.Start({"-work-dir=/var/lib/tavik/w/", "-disable-checkpoint=false", "version"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  EXPECT_EQ(fixture_.Output(pid).find("Commit:"), std::string::npos);
  EXPECT_EQ(Mode("/var/lib/tavik/w") & 07777, 0750u);
  auto resp = HttpRequest("GET", "/checkpoint?container_id=c1&location=x");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "checkpoint: c1 into /var/lib/tavik/w/x, return: <nil>\n");
}

// The first housekeeping pass comes 60 seconds after start-up, with or
// without the HTTP service.
TEST_F(LifecycleTest, HousekeepingPassRunsOnTheMinute) {
  std::ofstream("/var/log/tavik-agent.log") << std::string(1048576, 'x');
  fs::remove("/var/log/tavik-agent.log.1");
  // c0 is the oldest by far, so it is the one the pass removes.
  for (int i = 0; i < 9; ++i) fs::create_directories("/var/run/tavik/restore/default_c" + std::to_string(i));
  fs::last_write_time("/var/run/tavik/restore/default_c0", fs::file_time_type::clock::now() - 24h);

  pid_t pid = fixture_.Start({}, {"TAVIK_MAX_RESTORE_DIRS=8"});
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "set restore root dir limit to 8 (from env TAVIK_MAX_RESTORE_DIRS)"));
  // The count is announced before the removals; the line of the removal
  // itself is written once the directory is gone, and the rotation came
  // before both in the same pass.
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "remove restore dir: /var/run/tavik/restore/default_c0 success\n", 75s))
      << fixture_.Output(pid);
  const std::string out = fixture_.Output(pid);
  EXPECT_LT(out.find("remove restore dir of container, remove count: 1\n"),
            out.find("remove restore dir: /var/run/tavik/restore/default_c0 success\n"));
  EXPECT_FALSE(fs::exists("/var/log/tavik-agent.log"));
  EXPECT_EQ(Mode("/var/log/tavik-agent.log.1") & 07777, 0400u);
  EXPECT_FALSE(fs::exists("/var/run/tavik/restore/default_c0"));
  EXPECT_EQ(CountEntries("/var/run/tavik/restore"), 8);
}

}  // namespace
}  // namespace tavik::testing
