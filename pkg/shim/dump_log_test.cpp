/*
 * Exercises checkDumpLogForNpuError and the CRIU cause helpers against real files under fresh
 * temporary directories. The table test writes each case's log (or none) below a location, runs
 * the check, and compares both the returned error and what the check logged to its own log file. A
 * separate test puts a directory where the log belongs. The last test builds a CRIU log whose
 * first error is a refused rlimit and checks that the next error line, with its tcp hint, ends the
 * wrapped message, while a missing or clean log leaves the error unchanged.
 */
#include "pkg/shim/dump_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

TEST(CheckDumpLogForNpuErrorTest, Cases) {
  const std::string marker = kNpuDumpErrMarker;
  // 70000 bytes is more than kDumpLogMaxLine, so this line can only be read in windows.
  const std::string long_line(70000, 'x');
  struct Case {
    const char *name;
    // Compared as a whole string, so no real log can collide with it by accident.
    std::string content;  // "<none>": no dump log at all
    bool fails;
    // Matched as a substring of the whole log, so only its start need be known; for window cases
    // only "...x" is fixed.
    std::string logged;  // a line the check must log, empty for none
  };
  // The 65535-byte line plus its line feed exactly fills the buffer, and the newline is found
  // before the buffer counts as full, so the line is read whole. For the edge case the 26-byte
  // marker starts at byte 65526, past the first window's end at 65536; the next window begins 25
  // bytes back, at 65511, and holds the marker whole, quoted with the dots.
  const Case cases[] = {
      {"no dump log", "<none>", false, "dump.log not found at "},
      {"clean log", "(00.1) Dumping finished successfully\n", false, ""},
      {"marker mid-line", "(00.1) start\n(00.2) " + marker + " plugin said no\n(00.3) end\n", true,
       "NPU dump error detected in CRIU log: (00.2) " + marker + " plugin said no\n"},
      {"marker on a last line without line feed", "a\nb " + marker, true,
       "NPU dump error detected in CRIU log: b " + marker + "\n"},
      {"carriage return dropped", "a " + marker + "\r\n", true,
       "NPU dump error detected in CRIU log: a " + marker + "\n"},
      {"other case", "[NPU-plugin fini-dump err]\n", false, ""},
      {"missing bracket", "[npu-plugin fini-dump err\n", false, ""},
      {"longest line still scanned", std::string(65535, 'y') + "\n" + marker + "\n", true,
       "NPU dump error detected in CRIU log: " + marker + "\n"},
      {"marker after an over-long line", long_line + "\n" + marker + "\n", true,
       "NPU dump error detected in CRIU log: " + marker + "\n"},
      // The buffer holds 65536 bytes: this marker lies across its edge.
      {"marker across the first window's edge of an over-long line",
       std::string(65526, 'x') + marker + std::string(10000, 'y') + "\n", true,
       "NPU dump error detected in CRIU log: ...x"},
      {"marker at the end of an over-long last line", std::string(200000, 'x') + marker, true,
       "NPU dump error detected in CRIU log: ...x"},
      {"over-long lines without the marker", long_line + "\n" + std::string(140000, 'z') + "\nok\n", false, ""},
  };
  // Each case gets its own directory and log file, so no case sees another's output.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp overwrites the X's in this array in place, which is why it is a writable array.
    char tmpl[] = "/tmp/dump-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string loc = tmpl;
    // The check's log lines go to this file, which is read back below.
    glog::InitLog("[test] ", loc + "/test.log");
    if (c.content != "<none>") {
      ASSERT_FALSE(osutil::MkdirAll(loc + "/image/work", 0750));
      ASSERT_FALSE(osutil::WriteFile(loc + "/image/work/dump.log", c.content, 0600));
    }
    Error err = checkDumpLogForNpuError(loc);
    if (c.fails) {
      EXPECT_EQ(err.message(), "detected NPU plugin dump failure in CRIU log: " + marker);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    std::string log = osutil::ReadFile(loc + "/test.log").value();
    if (c.logged.empty()) {
      // An empty log proves the check logs nothing on a readable log without the marker.
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 300);
    }
  }
  // Points logging away from the last temporary file once every case is done.
  glog::InitLog("[test] ", "");
}

// Opening a directory read-only succeeds, so only the fstat check on its mode makes the check skip
// it.
TEST(CheckDumpLogForNpuErrorTest, DirectoryInPlaceOfTheLogIsSkipped) {
  char tmpl[] = "/tmp/dump-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string loc = tmpl;
  ASSERT_FALSE(osutil::MkdirAll(loc + "/image/work/dump.log", 0750));
  glog::InitLog("[test] ", loc + "/test.log");
  EXPECT_FALSE(checkDumpLogForNpuError(loc));
  // Logging is reset before the file is read, so the expected line is already written.
  glog::InitLog("[test] ", "");
  EXPECT_NE(osutil::ReadFile(loc + "/test.log").value().find("dump.log not found at " + loc + "/image/work/dump.log"),
            std::string::npos);
}

TEST(CriuCauseTest, FirstErrorLineEndsTheMessage) {
  char dir[] = "/tmp/criu-cause.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/dump.log";
  // The rlimit error comes first and must be passed over; the FAILED line comes after the cause.
  ASSERT_FALSE(osutil::WriteFile(log,
                                 "(00.1) Error (criu/util.c:1534): rlimit: Can't setup RLIMIT_NOFILE for self\n"
                                 "(00.2) inet: Dumping\n"
                                 "(00.3) Error (criu/sk-inet.c:199): inet: Connected TCP socket, consider using "
                                 "--tcp-established option.\n"
                                 "(00.4) Error (criu/cr-dump.c:1975): Dumping FAILED.\n",
                                 0600));
  // The refused rlimit is in every log and never the cause.
  EXPECT_EQ(firstCriuError(log),
            "Error (criu/sk-inet.c:199): inet: Connected TCP socket, consider using --tcp-established option.");
  // The message ends in a line feed, so withCriuCause adds no separator of its own.
  Error runc = NewError("runc did not terminate successfully: exit status 1: criu failed\n");
  Error err = withCriuCause(runc, log);
  EXPECT_EQ(err.message(),
            "runc did not terminate successfully: exit status 1: criu failed\n"
            "CRIU: Error (criu/sk-inet.c:199): inet: Connected TCP socket, consider using --tcp-established option. "
            "(a checkpoint may take established connections: tcp_connections close or keep)");
  // The result wraps the runc error through %w, so Is still finds it.
  EXPECT_TRUE(Is(err, runc));
  // Without a log, or without an error line in it, the error stays as it was.
  EXPECT_EQ(withCriuCause(runc, std::string(dir) + "/none"), runc);
  // The same path is overwritten with a log that has no error line.
  ASSERT_FALSE(osutil::WriteFile(log, "(00.1) Dumping finished successfully\n", 0600));
  EXPECT_EQ(withCriuCause(runc, log), runc);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::shim
