// Runs in a private mount namespace: the agent log and the restore root are
// the real fixed paths there.
#include "pkg/daemon/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/daemon/settings.h"
#include "pkg/glog/glog.h"

namespace tavik::daemon {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text; used to check what the test log received.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountLines(const std::string &text, const std::string &needle) {
  int n = 0;
  // Searching again from at + 1 counts every occurrence, so a needle ending in a newline counts
  // whole log lines.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WatcherTest : public ::testing::Test {
 protected:
  // Every test starts without the agent log, its rotated generation or the restore root, and with
  // a fresh test log that glog writes to.
  void SetUp() override {
    fs::remove_all(kRestoreRoot);
    fs::remove(kAgentLog);
    fs::remove(kAgentLogRotated);
    fs::remove(kLog);
    glog::InitLog("[tavik] ", kLog);
  }
  std::string Log() { return ReadAll(kLog); }

  // Writes exactly size bytes of 'x', replacing any earlier content.
  static void WriteSized(const std::string &path, std::size_t size) { std::ofstream(path) << std::string(size, 'x'); }

  static constexpr const char *kLog = "/tmp/watcher-test.log";
};

TEST_F(WatcherTest, LogIsRotatedFromOneMiB) {
  // One byte below the threshold: checkLogFile reports false and the file stays.
  WriteSized(kAgentLog, 1048575);
  refreshLogFile(1048576);
  EXPECT_TRUE(fs::exists(kAgentLog));
  EXPECT_FALSE(fs::exists(kAgentLogRotated));

  // An older generation is replaced.
  WriteSized(kAgentLogRotated, 10);
  ::chmod(kAgentLogRotated, 0644);
  // Exactly the threshold rotates because the check is >=; rename replaces the 10-byte generation,
  // and chmod turns 0644 into 0400.
  WriteSized(kAgentLog, 1048576);
  refreshLogFile(1048576);
  EXPECT_FALSE(fs::exists(kAgentLog));
  struct stat st {};
  ASSERT_EQ(::stat(kAgentLogRotated, &st), 0);
  EXPECT_EQ(st.st_size, 1048576);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  // A rotation that succeeds writes no log line.
  EXPECT_EQ(Log(), "");
}

TEST_F(WatcherTest, NothingToDoLogsNothing) {
  // There is no agent log (ENOENT stays silent) and no restore root (open fails quietly), so the
  // pass logs nothing.
  runWatcher();
  EXPECT_EQ(Log(), "");
}

TEST_F(WatcherTest, OldestRestoreDirectoriesBeyondTheLimitGo) {
  fs::create_directories(kRestoreRoot);
  const std::string root = kRestoreRoot;
  // Directories with distinct times, the oldest first; each holds content
  // that must go with it.
  auto make = [&](int i) {
    std::string dir = root + "/default_c" + std::to_string(i);
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/tavik-agent.log") << "x";
    // Access and modification time are 1000000 + i seconds, so c0 is the oldest and the order is
    // fixed.
    struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  };
  for (int i = 0; i < 128; ++i) make(i);
  // Neither counted nor removed: a regular file, a link to a directory, a
  // link to nothing; all older than every directory.
  std::ofstream(root + "/file") << "x";
  fs::create_directory("/tmp/elsewhere");
  // The links and the file are skipped because fstatat does not follow links, so /tmp/elsewhere is
  // never a removal candidate.
  fs::create_directory_symlink("/tmp/elsewhere", root + "/link");
  fs::create_symlink("/nowhere", root + "/dangling");

  // Exactly 128 directories at a limit of 128 is not more than the limit, so this pass removes and
  // logs nothing.
  refreshRestoreDirs(root, 128);
  EXPECT_EQ(Log(), "");

  // Two newer directories make 130, so count is 2 and c0 and c1, the oldest, go.
  make(128);
  make(129);
  refreshRestoreDirs(root, 128);
  std::string log = Log();
  // The count line appears once, and each removal has its own success line.
  EXPECT_EQ(CountLines(log, "remove restore dir of container, remove count: 2\n"), 1) << log;
  EXPECT_EQ(CountLines(log, "remove restore dir: " + root + "/default_c0 success\n"), 1) << log;
  EXPECT_EQ(CountLines(log, "remove restore dir: " + root + "/default_c1 success\n"), 1) << log;
  EXPECT_FALSE(fs::exists(root + "/default_c0"));
  EXPECT_FALSE(fs::exists(root + "/default_c1"));
  for (int i = 2; i < 130; ++i) EXPECT_TRUE(fs::exists(root + "/default_c" + std::to_string(i))) << i;
  EXPECT_TRUE(fs::exists(root + "/file"));
  EXPECT_TRUE(fs::is_symlink(root + "/link"));
  EXPECT_TRUE(fs::is_symlink(root + "/dangling"));
  EXPECT_TRUE(fs::exists("/tmp/elsewhere"));
}

// A directory that is a link's target outside the tree keeps its content
// when a restore directory holding that link is removed.
TEST_F(WatcherTest, RemovalDoesNotFollowLinks) {
  fs::create_directories(kRestoreRoot);
  fs::create_directories("/tmp/keep");
  std::ofstream("/tmp/keep/precious") << "x";
  std::string old_dir = std::string(kRestoreRoot) + "/old";
  fs::create_directories(old_dir);
  fs::create_directory_symlink("/tmp/keep", old_dir + "/link");
  // Set after the link is made, because adding the link updates the directory's modification time.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, old_dir.c_str(), times, 0);
  fs::create_directories(std::string(kRestoreRoot) + "/new");
  // A limit of 1 with two directories removes old, whose time is 1 second, and keeps new.
  refreshRestoreDirs(kRestoreRoot, 1);
  EXPECT_FALSE(fs::exists(old_dir));
  // The link inside old goes with it, while its target's content stays.
  EXPECT_TRUE(fs::exists("/tmp/keep/precious"));
}

TEST_F(WatcherTest, RestoreDirLimitFromEnvironment) {
  struct Case {
    const char *value;  // nullptr: unset
    long long limit;
    std::string line;
  };
  // "1" parses and is not below 1, so it gets the range line. "0" and "-5" are below 1 and get the
  // invalid line, as does text the parser rejects: a leading space, an underscore, a value beyond
  // 64 bits.
  const Case cases[] = {
      {nullptr, 128, "TAVIK_MAX_RESTORE_DIRS not set, using default value: 128"},
      {"", 128, "TAVIK_MAX_RESTORE_DIRS not set, using default value: 128"},
      {"8", 8, "set restore root dir limit to 8 (from env TAVIK_MAX_RESTORE_DIRS)"},
      {"4096", 4096, "set restore root dir limit to 4096 (from env TAVIK_MAX_RESTORE_DIRS)"},
      {"+300", 300, "set restore root dir limit to 300 (from env TAVIK_MAX_RESTORE_DIRS)"},
      {"7", 128, "TAVIK_MAX_RESTORE_DIRS=7 is out of valid range [8, 4096], using default: 128"},
      {"4097", 128, "TAVIK_MAX_RESTORE_DIRS=4097 is out of valid range [8, 4096], using default: 128"},
      {"1", 128, "TAVIK_MAX_RESTORE_DIRS=1 is out of valid range [8, 4096], using default: 128"},
      {"0", 128, "invalid TAVIK_MAX_RESTORE_DIRS value: 0, using default: 128"},
      {"-5", 128, "invalid TAVIK_MAX_RESTORE_DIRS value: -5, using default: 128"},
      {"abc", 128, "invalid TAVIK_MAX_RESTORE_DIRS value: abc, using default: 128"},
      {" 100", 128, "invalid TAVIK_MAX_RESTORE_DIRS value:  100, using default: 128"},
      {"1_000", 128, "invalid TAVIK_MAX_RESTORE_DIRS value: 1_000, using default: 128"},
      {"99999999999999999999", 128, "invalid TAVIK_MAX_RESTORE_DIRS value: 99999999999999999999, using default: 128"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("TAVIK_MAX_RESTORE_DIRS", c.value, 1);
    } else {
      ::unsetenv("TAVIK_MAX_RESTORE_DIRS");
    }
    fs::remove(kLog);
    glog::InitLog("[tavik] ", kLog);
    // -1 is never a value the function sets, so a case that left the limit untouched would fail.
    restoreDirLimit = -1;
    initRestoreDirLimitFromEnv();
    EXPECT_EQ(restoreDirLimit, c.limit);
    std::string log = Log();
    // The match needs ": " before the message and a newline after it, so one whole log line is
    // counted.
    EXPECT_EQ(CountLines(log, ": " + c.line + "\n"), 1) << log;
  }
  ::unsetenv("TAVIK_MAX_RESTORE_DIRS");
}

}  // namespace
}  // namespace tavik::daemon
