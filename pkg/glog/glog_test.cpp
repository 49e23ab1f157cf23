/*
 * Tests of the logger. Most tests set up a logger on a file in a fresh temporary directory with
 * InitLog, log through Infof or Fatalf, then read the file back or stat it. The fixture gives each
 * test its own directory. Together they pin down the line layout and the calling statement it
 * names, appending to an existing file and keeping its mode, reusing a descriptor for the same
 * path, keeping the old logger when an open fails, writing relative paths to standard output,
 * whole lines from concurrent processes, and Fatalf's exit status.
 */
#include "pkg/glog/glog.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace tavik::glog {
namespace {

// A missing file gives an empty string rather than a failure, so the test then fails on its own
// expectation.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(GlogTest, LineLayoutNamesTheCallingStatement) {
  std::string path = dir_ + "/agent.log";
  InitLog("[tavik-agent] ", path);
  // Taken from the line just above the call, so the regex proves the entry names the Infof
  // statement itself and not a line inside the logger.
  int line = __LINE__ + 1;
  Infof("begin resume for %s", "c1");
  Infof("already ends with a line feed\n");
  std::string got = ReadFile(path);
  // The second entry's stamp is matched loosely: "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20
  // characters of digits, slashes, colons and spaces, and only one line feed may follow the
  // message.
  std::regex layout(
      "\\[tavik-agent\\] \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} glog_test\\.cpp:" + std::to_string(line) +
      ": begin resume for c1\n"
      "\\[tavik-agent\\] [0-9/: ]{20}glog_test\\.cpp:\\d+: already ends with a line feed\n");
  EXPECT_TRUE(std::regex_match(got, layout)) << got;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The open in InitLog creates the file with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GlogTest, ExistingFileIsAppendedAndKeepsItsMode) {
  std::string path = dir_ + "/agent.log";
  { std::ofstream(path) << "earlier\n"; }
  ::chmod(path.c_str(), 0644);
  InitLog("[tavik-agent] ", path);
  Infof("later");
  std::string got = ReadFile(path);
  // rfind at position 0 returning 0 means the file still starts with the earlier text, so it was
  // appended to and not truncated.
  EXPECT_EQ(got.rfind("earlier\n", 0), 0u);
  EXPECT_NE(got.find(": later\n"), std::string::npos);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The creation mode of open applies only to a new file, so the existing 0644 is kept.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Setting up a logger on the same file again (as every configuration read
// does) must not cost a descriptor each time.
TEST_F(GlogTest, SameFileAgainReusesItsDescriptor) {
  std::string path = dir_ + "/again.log";
  InitLog("[tavik-agent] ", path);
  // dup returns the lowest free descriptor, so an equal number before and after the 100 set-ups
  // shows that none was left open.
  int before = ::dup(0);
  ::close(before);
  for (int i = 0; i < 100; ++i) InitLog("[tavik-agent] ", path);
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before);
  Infof("still written");
  EXPECT_NE(ReadFile(path).find("still written"), std::string::npos);
}

TEST_F(GlogTest, OpenFailureKeepsThePreviousLogger) {
  std::string good = dir_ + "/good.log";
  InitLog("[tavik-agent] ", good);
  ::testing::internal::CaptureStdout();
  // The missing parent directories make the open fail. The expected text has no trailing line feed
  // because the message is written bare.
  InitLog("[tavik-agent] ", dir_ + "/missing/dir/x.log");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "open " + dir_ + "/missing/dir/x.log failed: open " + dir_ +
                     "/missing/dir/x.log: no such file or directory");
  Infof("still here");
  EXPECT_NE(ReadFile(good).find("still here"), std::string::npos);
}

TEST_F(GlogTest, RelativeOrEmptyPathLogsToStandardOutput) {
  ::testing::internal::CaptureStdout();
  InitLog("[tavik] ", "relative/x.log");
  Infof("to stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[tavik] ", 0), 0u);
  EXPECT_NE(out.find("glog_test.cpp:"), std::string::npos);
  // A relative path is never opened, so no file appears under the working directory.
  EXPECT_EQ(::access("relative/x.log", F_OK), -1);
}

// Several processes appending to one file at once: every line stays whole.
TEST_F(GlogTest, ConcurrentProcessesNeverInterleave) {
  std::string path = dir_ + "/shared.log";
  // Each entry carries a 300-byte payload and goes out in one append write. 8 × 400 = 3200 lines
  // are expected.
  constexpr int kProcs = 8, kLines = 400;
  std::string payload(300, 'x');
  for (int p = 0; p < kProcs; ++p) {
    // Each child sets up its own logger on the shared file and leaves with _exit, so it neither
    // runs the remaining tests nor returns into the test framework.
    if (::fork() == 0) {
      InitLog("[tavik-agent] ", path);
      for (int i = 0; i < kLines; ++i) Infof("proc %d line %d %s", p, i, payload);
      ::_exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) ::wait(nullptr);
  std::ifstream in(path);
  std::regex whole("\\[tavik-agent\\] [0-9/: ]{20}glog_test\\.cpp:\\d+: proc \\d line \\d+ x{300}");
  int count = 0;
  // Any torn or merged line fails the whole-line regex, and the count catches a lost one.
  for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(count, kProcs * kLines);
}

TEST_F(GlogTest, FatalfWritesAndExitsOne) {
  std::string path = dir_ + "/fatal.log";
  // The block runs in a child process; the parent then finds the entry, showing it was written
  // before _exit.
  EXPECT_EXIT(
      {
        InitLog("[tavik] ", path);
        Fatalf("tavik is running, stop old first");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFile(path).find(": tavik is running, stop old first\n"), std::string::npos);
}

}  // namespace
}  // namespace tavik::glog
