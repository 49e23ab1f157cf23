/*
 * Tests the checkpoint job and its request handling by running doCheckpoint, checkpointOps and
 * AdmitCheckpoint against a fake tavik-agent script placed first on PATH. Each test checks the
 * returned error or answer text, the agent calls the script logged, and what is left at the
 * location on disk. JobTest makes a temporary directory holding bin/ and a calls log and swaps
 * PATH in SetUp. TearDown resets the shared globals workDir and resumeLimit, because tests change
 * them and later tests would inherit the changes. The tests also show the token rules: one token
 * per container and eight at a time, with zero-timeout jobs holding theirs after the answer.
 */
#include "pkg/daemon/container.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/daemon/settings.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/group.h"
#include "pkg/process/process.h"
#include "tests/support/temp_dir.h"

namespace tavik::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Orphans of killed agents come here to be reaped instead of staying
// behind as zombies under a PID 1 that does not reap.
const bool kSubreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

// A missing file yields an empty string, so Calls() returns no lines before the agent has ever
// run.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing; the "/link"
// and "dangling" cases rely on this.
bool Exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns a Result so that a successful form can sit in the same case table as a parse error such
// as the semicolon refusal.
Result<FormValues> Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  FormValues form;
  for (const auto &[k, v] : fields) form.Add(k, v);
  return form;
}

// Polls `done` until it holds or 20 s pass; for ends of background work.
template <typename F>
bool Eventually(F done) {
  // Checks every 20 ms, then once more after the deadline, so a condition met during the last
  // sleep still counts.
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// A fake agent first on PATH that records every call ("args|location") and
// then runs the given shell text with the call's arguments.
class JobTest : public ::testing::Test {
 protected:
  // Putting bin_ first on PATH makes the fake agent shadow any real one, and the old PATH is kept
  // for TearDown.
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    calls_ = dir_ + "/calls";
    std::filesystem::create_directory(bin_);
    // getenv returns null when PATH is unset, and that case is stored as an empty string.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  // Resets workDir to /var/lib/tavik and resumeLimit to 30 s, because tests set these globals and
  // a later test would inherit them.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    workDir = "/var/lib/tavik";
    resumeLimit = std::chrono::seconds(30);
  }

  // Each call replaces the script. In the body, $1.. are the agent's arguments; for "checkpoint
  // --image-path L c1", $3 is L and $4 is the container id.
  void WriteAgent(const std::string &body) {
    std::string path = bin_ + "/tavik-agent";
    std::ofstream(path) << "#!/bin/sh\necho \"$*|$TAVIK_CHECKPOINT_PATH\" >> " << calls_ << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // One entry per agent run, in order; each entry reads "args|TAVIK_CHECKPOINT_PATH as the agent
  // saw it".
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(calls_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir temp_;
  std::string dir_, bin_, calls_, old_path_;
};

// A directory, a file and a symlink are each refused with the same text, and the empty calls log
// shows the agent never ran.
TEST_F(JobTest, ExistingLocationIsRefusedWithoutStartingTheAgent) {
  WriteAgent("exit 0");
  std::filesystem::create_directory(dir_ + "/dir");
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(::symlink((dir_ + "/dir").c_str(), (dir_ + "/link").c_str()), 0);
  for (const char *name : {"/dir", "/file", "/link"}) {
    std::string location = dir_ + name;
    EXPECT_EQ(doCheckpoint("c1", location, -1).message(), "location '" + location + "' already exists");
  }
  EXPECT_TRUE(Calls().empty());
}

// With bin_ still empty the lookup fails, the error quotes the lookup failure, and no location is
// created.
TEST_F(JobTest, AgentMissingOrFoundThroughRelativePathEntry) {
  std::string location = dir_ + "/loc";
  Error err = doCheckpoint("c1", location, -1);
  EXPECT_EQ(err.message(), "tavik-agent not found: exec: \"tavik-agent\": executable file not found in $PATH");
  EXPECT_FALSE(Exists(location));

  // Found only through a relative entry: it would depend on the working
  // directory, so the lookup fails.
  WriteAgent("exit 0");
  std::string cwd = std::filesystem::current_path();
  // Running from dir_ makes the relative entry "bin" resolve to the agent; the old directory is
  // restored right after the call so later tests are unaffected.
  std::filesystem::current_path(dir_);
  ::setenv("PATH", "bin:/usr/bin:/bin", 1);
  err = doCheckpoint("c1", location, -1);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err.message(),
            "tavik-agent not found: exec: \"tavik-agent\": cannot run executable found relative to current directory");
  EXPECT_FALSE(Exists(location));
  EXPECT_TRUE(Calls().empty());
}

// The location passed to the agent's environment replaces the inherited TAVIK_CHECKPOINT_PATH, and
// the missing parents a/b are created.
TEST_F(JobTest, SuccessPassesArgumentsAndLocationOverInheritedValue) {
  WriteAgent("exit 0");
  ::setenv("TAVIK_CHECKPOINT_PATH", "/somewhere/else", 1);
  std::string location = dir_ + "/a/b/loc";  // parents are created too
  Error err = doCheckpoint("c.1", location, 30);
  ::unsetenv("TAVIK_CHECKPOINT_PATH");
  EXPECT_FALSE(err) << err.message();
  // A single call follows a success; no resume comes after it.
  EXPECT_EQ(Calls(), std::vector<std::string>{"checkpoint --image-path " + location + " c.1|" + location});
  EXPECT_TRUE(std::filesystem::is_directory(location));
}

TEST_F(JobTest, AgentFailureIsPassedOnWithoutResume) {
  for (std::int64_t timeout : {-1, 30}) {
    SCOPED_TRACE(timeout);
    // Clearing the log each round makes the count of 2 cover only this round's two checkpoints.
    std::filesystem::remove(calls_);
    // An agent that wrote nothing: the untouched claim goes, so a retry
    // is not refused.
    WriteAgent("[ \"$1\" = checkpoint ] && exit 1; exit 0");
    // The timeout goes into the name, so the second round does not meet the first round's location
    // and get the already-exists refusal.
    std::string location = dir_ + "/empty" + std::to_string(timeout);
    EXPECT_EQ(doCheckpoint("c1", location, timeout).message(), "exit status 1");
    EXPECT_FALSE(Exists(location));
    // An agent that wrote its log: the location stays as it was left.
    WriteAgent("[ \"$1\" = checkpoint ] && { echo log > \"$3/tavik-agent.log\"; exit 1; }; exit 0");
    location = dir_ + "/written" + std::to_string(timeout);
    EXPECT_EQ(doCheckpoint("c1", location, timeout).message(), "exit status 1");
    // The agent's log file stays in place after the failure.
    EXPECT_EQ(ReadAll(location + "/tavik-agent.log"), "log\n");
    EXPECT_EQ(Calls().size(), 2u) << "no resume";
  }
  // The agent's last line on standard error says why.
  WriteAgent(
      "[ \"$1\" = checkpoint ] && { echo 'tavik shim failed: dump' >&2; echo 'CRIU: Error (x): y' >&2; exit 1; }; exit "
      "0");
  // Only the last standard-error line is appended; the earlier "tavik shim failed" line is not.
  EXPECT_EQ(doCheckpoint("c1", dir_ + "/why", 30).message(), "exit status 1: CRIU: Error (x): y");
}

TEST_F(JobTest, TimeoutZeroSucceedsAtOnceEvenIfTheAgentFailsLater) {
  // The agent fails only once the gate is opened, after the job has
  // answered: a job that waited for it would never come back.
  const std::string gate = dir_ + "/gate", failed = dir_ + "/failed";
  WriteAgent("while [ ! -e " + gate + " ]; do sleep 0.02; done; touch " + failed + "; exit 1");
  std::string location = dir_ + "/loc";
  // No error is returned while the agent is still blocked on the gate.
  EXPECT_FALSE(doCheckpoint("c1", location, 0));
  std::ofstream{gate};
  // Waits up to 30 s for the agent to reach its failing exit.
  for (auto end = Clock::now() + 30s; !Exists(failed) && Clock::now() < end;) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Exists(failed));
  EXPECT_EQ(Calls(), std::vector<std::string>{"checkpoint --image-path " + location + " c1|" + location});
}

TEST_F(JobTest, TimeoutTakesTheAgentDownAndResumes) {
  struct Case {
    std::string resume;  // the fake agent's answer to "resume"
    Error want;
  };
  // A resume that exits 0, or fails with "container not paused" on standard error, still gives
  // ErrCheckpointTimeout; "container does not exist" on standard output with exit 1 gives
  // ErrCheckpointTimeoutResumeFailed.
  const Case cases[] = {
      {"exit 0", ErrCheckpointTimeout},
      {"echo 'container not paused' >&2; exit 1", ErrCheckpointTimeout},
      {"echo 'container does not exist'; exit 1", ErrCheckpointTimeoutResumeFailed},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.resume);
    std::filesystem::remove(calls_);
    // exec makes the agent process itself the 600 s sleeper; only the resume call reaches the
    // case's text.
    WriteAgent("if [ \"$1\" = checkpoint ]; then exec sleep 600; fi\n" + c.resume);
    std::string location = dir_ + "/loc" + std::to_string(n++);
    Error err = doCheckpoint("c-7", location, 1);
    EXPECT_EQ(err, c.want);
    // The resume call carries the same container id and still sees the location in its
    // environment.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"checkpoint --image-path " + location + " c-7|" + location,
                                                 "resume c-7|" + location}));
  }
}

// The agent's own children (runc, CRIU) may ignore SIGTERM: the job must not
// report its time-out (and free the container) while they still run.
TEST_F(JobTest, TimeoutWaitsForChildrenThatIgnoreTerm) {
  std::string pid_file = dir_ + "/grandchild";
  WriteAgent(
      "if [ \"$1\" = checkpoint ]; then\n"
      "  sh -c 'trap \"\" TERM; echo $$ > " +
      pid_file +
      "; exec sleep 600' &\n"
      "  while [ ! -s " +
      pid_file +
      " ]; do sleep 0.05; done\n"
      "  exec sleep 600\n"
      "fi\nexit 0");
  // The agent blocks until the grandchild's pid file is non-empty, so the pid is known before the
  // 1 s timeout fires.
  Error err = doCheckpoint("c1", dir_ + "/loc", 1);
  EXPECT_EQ(err, ErrCheckpointTimeout);
  pid_t grandchild = std::atoi(ReadAll(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  // The grandchild ignored SIGTERM, yet it is gone by the time doCheckpoint returns.
  EXPECT_FALSE(process::isProcessAlive(grandchild));
  // Reaps the grandchild if it was handed to this process through kSubreaper, so no zombie is
  // left; this loop asserts nothing and gives up after 10 s.
  for (auto end = Clock::now() + 10s; ::waitpid(grandchild, nullptr, WNOHANG) == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
}

// Jobs of different containers naming one location: exactly one owns it.
TEST_F(JobTest, OneLocationIsClaimedByOneJobOnly) {
  // The one-second sleep keeps the first job running while the other seven try the same location.
  WriteAgent("sleep 1; exit 0");
  std::string location = dir_ + "/shared";
  constexpr int kJobs = 8;
  std::atomic<int> ready{0};
  std::vector<Error> results(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    // Each thread uses its own container id, so only the shared location, not the per-container
    // token, can refuse it.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // A spin barrier makes all eight threads call doCheckpoint at nearly the same moment.
      while (ready.load() < kJobs) {
      }
      results[i] = doCheckpoint("c" + std::to_string(i), location, 30);
    });
  }
  for (auto &t : threads) t.join();
  int ok = 0;
  for (const auto &r : results) {
    if (!r) {
      ++ok;
    } else {
      EXPECT_EQ(r.message(), "location '" + location + "' already exists");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Calls().size(), 1u);
}

// A relative location is made beneath the work directory: neither a
// symbolic link there nor a directory that others may change can carry
// the checkpoint elsewhere.
TEST_F(JobTest, RelativeLocationStaysBeneathTheWorkDirectory) {
  WriteAgent("exit 0");
  std::string work = dir_ + "/work", outside = dir_ + "/outside";
  std::filesystem::create_directories(work + "/shared");
  std::filesystem::create_directory(outside);
  ::chmod((work + "/shared").c_str(), 0777);
  ASSERT_EQ(::symlink(outside.c_str(), (work + "/lnk").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/new").c_str(), (work + "/dangling").c_str()), 0);
  workDir = work;
  // "a/lnk2/../lnk/x/y" is cleaned to a/lnk/x/y before the check, so the nonexistent lnk2 does not
  // matter and the link a/lnk is caught. The dangling link counts as existing, shared/ is 0777,
  // and only a/b/c passes.
  const std::pair<std::string, std::string> cases[] = {
      {"lnk/x", "location '" + work + "/lnk/x' leaves the work directory: " + work + "/lnk is a symbolic link"},
      {"a/lnk2/../lnk/x/y",
       "location '" + work + "/a/lnk/x/y' leaves the work directory: " + work + "/a/lnk is a symbolic link"},
      {"dangling", "location '" + work + "/dangling' already exists"},
      {"shared/x", "location '" + work + "/shared/x': " + work + "/shared may be changed by other users"},
      {"a/b/c", "<nil>"},
  };
  // A link made below a directory of the work directory, too.
  std::filesystem::create_directory(work + "/a");
  ASSERT_EQ(::symlink(outside.c_str(), (work + "/a/lnk").c_str()), 0);
  for (const auto &[location, want] : cases) {
    // For example, "a/lnk2/../lnk/x/y" becomes work + "/a/lnk/x/y", the same path the expected
    // messages quote.
    std::string path = osutil::JoinPath(work, location);
    EXPECT_EQ(checkpointOps(Form({{"container_id", "c1"}, {"location", location}})),
              "checkpoint: c1 into " + path + ", return: " + want + "\n");
  }
  // Neither link target received anything, and the only agent call is for a/b/c.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(Calls(), std::vector<std::string>{"checkpoint --image-path " + work + "/a/b/c c1|" + work + "/a/b/c"});
}

// With a time-out of 0 the answer comes at once, but each agent keeps its
// container's token, and one of the eight places, until it ends; its
// outcome is logged.
TEST_F(JobTest, DetachedJobsHoldTheirTokensUntilTheAgentEnds) {
  std::string go = dir_ + "/go";
  // $4 is the container id, so only bad0 exits 1; every agent waits until the go file exists.
  WriteAgent("while [ ! -e " + go + " ]; do sleep 0.02; done\ncase \"$4\" in bad*) exit 1 ;; esac\nexit 0");
  workDir = dir_;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back((i == 0 ? "bad" : "ok") + std::to_string(i));
    EXPECT_EQ(checkpointOps(Form({{"container_id", ids[i]}, {"location", "l" + std::to_string(i)}, {"timeout", "0"}})),
              "checkpoint: " + ids[i] + " into " + dir_ + "/l" + std::to_string(i) + ", return: <nil>\n");
    if (i == 0) {
      // A second request from a container whose job is still running is refused on its own token,
      // not on the limit.
      EXPECT_EQ(checkpointOps(Form({{"container_id", "bad0"}, {"location", "again"}, {"timeout", "0"}})),
                "acquire token failed: id: bad0, has acquired\n");
    }
  }
  // A ninth container is refused because all eight places are taken.
  EXPECT_EQ(checkpointOps(Form({{"container_id", "other"}, {"location", "other"}, {"timeout", "0"}})),
            "acquire token failed: reach max, wait release and retry\n");

  ::testing::internal::CaptureStdout();
  std::ofstream(go) << "";
  for (const auto &id : ids) {
    EXPECT_TRUE(Eventually([&] {
      // Admission succeeds only once the id's token has come back; the admitted job is dropped at
      // once, which returns the token again.
      return std::holds_alternative<CheckpointJob>(AdmitCheckpoint(Form({{"container_id", id}, {"location", "x"}})));
    })) << id;
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("detached checkpoint bad0 into " + dir_ + "/l0 failed: exit status 1"), std::string::npos) << log;
  EXPECT_NE(log.find("detached checkpoint ok1 into " + dir_ + "/l1 finished successfully"), std::string::npos) << log;
  // The failed job left its location empty, so the location is removed.
  EXPECT_FALSE(Exists(dir_ + "/l0")) << "the failed job's empty location goes";
}

// The agent's resume is killed when it hangs: the answer still comes.
TEST_F(JobTest, HangingResumeIsKilledAndAnswered) {
  resumeLimit = 500ms;
  std::string pid_file = dir_ + "/resume.pid";
  // The checkpoint call hangs, and the resume call records its pid and then hangs too.
  WriteAgent("[ \"$1\" = checkpoint ] && exec sleep 600\necho $$ > " + pid_file + "\nexec sleep 600");
  // After the 1 s timeout the resume is killed at the 500 ms limit, and the job still answers
  // ResumeFailed.
  EXPECT_EQ(doCheckpoint("c1", dir_ + "/loc", 1), ErrCheckpointTimeoutResumeFailed);
  pid_t resume = std::atoi(ReadAll(pid_file).c_str());
  ASSERT_GT(resume, 0);
  EXPECT_FALSE(process::isProcessAlive(resume));
}

class RequestTest : public ::testing::Test {
 protected:
  // Relative locations in these tests resolve beneath /var/lib/tavik.
  void SetUp() override { workDir = "/var/lib/tavik"; }
};

TEST_F(RequestTest, FormatLocation) {
  struct Case {
    std::string work_dir, location, want, error;
  };
  // Relative paths are cleaned and then joined: "a/../b" gives /var/lib/tavik/b. Any that climb
  // above the work directory are refused, even into a sibling such as ../tavik2; under "/" the
  // path "../x" cleans to /x. Absolute paths are only cleaned. Control characters are refused and
  // shown escaped.
  const Case cases[] = {
      {"/var/lib/tavik", "ckpt/1", "/var/lib/tavik/ckpt/1", ""},
      {"/var/lib/tavik", ".", "/var/lib/tavik", ""},
      {"/var/lib/tavik", "a/../b", "/var/lib/tavik/b", ""},
      {"/var/lib/tavik", "../x", "", "invalid relative path: ../x"},
      {"/var/lib/tavik", "../tavik2/x", "", "invalid relative path: ../tavik2/x"},
      {"/var/lib/tavik", "..", "", "invalid relative path: .."},
      {"/var/lib/tavik", "/tmp//c/./d/", "/tmp/c/d", ""},
      {"/var/lib/tavik", "/../etc", "/etc", ""},
      {"/var/lib/tavik", "", "", "empty location"},
      {"/", "x/y", "/x/y", ""},
      {"/", "../x", "/x", ""},
      {"/var/lib/tavik", std::string("a\0b", 3), "", "invalid character in location: \"a\\x00b\""},
      {"/var/lib/tavik", "/tmp/a\tb", "", "invalid character in location: \"/tmp/a\\tb\""},
  };
  for (const auto &c : cases) {
    workDir = c.work_dir;
    Result<std::string> got = formatLocation(c.location);
    if (c.error.empty()) {
      // ASSERT stops here, so *got is never read from an error result.
      ASSERT_TRUE(got.ok()) << c.location << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.location;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.location;
    }
  }
}

TEST_F(RequestTest, RefusalsInTheOrderOfTheirTests) {
  struct Case {
    Result<FormValues> form;
    std::string body;
  };
  // Each case fails at exactly one check. The order shown is: form parse, container id, location,
  // timeout, then tcp_connections. For example, "../x" with a bad timeout reports the location,
  // and a leading space or 2^63 is not a valid timeout.
  const Case cases[] = {
      {NewError("invalid semicolon separator in query"), "Invalid http request\n"},
      {Form({}), "invalid container id: ''\n"},
      {Form({{"container_id", std::string(77, 'a')}, {"location", "x"}}),
       "invalid container id: '" + std::string(77, 'a') + "'\n"},
      {Form({{"container_id", "a b"}}), "invalid container id: 'a b'\n"},
      {Form({{"container_id", "c1"}}), "invalid location: empty location\n"},
      {Form({{"container_id", "c1"}, {"location", "../x"}, {"timeout", "abc"}}),
       "invalid location: invalid relative path: ../x\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"timeout", "abc"}}),
       "invalid timeout: abc, require int[intmin-intmax]\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"timeout", " 5"}}),
       "invalid timeout:  5, require int[intmin-intmax]\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"timeout", "9223372036854775808"}}),
       "invalid timeout: 9223372036854775808, require int[intmin-intmax]\n"},
      // Refused values are echoed escaped, so the answer stays one line.
      {Form({{"container_id", "c\n1"}}), "invalid container id: 'c\\n1'\n"},
      {Form({{"container_id", "c1"}, {"location", "../a\xc2\x85"}}),
       "invalid location: invalid relative path: ../a\\u0085\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"timeout", std::string("1\0", 2)}}),
       "invalid timeout: 1\\x00, require int[intmin-intmax]\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"tcp_connections", "Close"}}),
       "invalid tcp_connections: Close, require close or keep\n"},
      {Form({{"container_id", "c1"}, {"location", "x"}, {"tcp_connections", "keep\n"}}),
       "invalid tcp_connections: keep\\n, require close or keep\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(checkpointOps(c.form), c.body);
}

TEST_F(RequestTest, TimeoutAndAdmission) {
  // An empty timeout gives -1, a leading "+" is accepted, and INT64_MIN is parsed exactly.
  const std::pair<std::string, std::int64_t> timeouts[] = {
      {"", -1}, {"-7", -7}, {"+5", 5}, {"0", 0}, {"-9223372036854775808", INT64_MIN}};
  for (const auto &[text, want] : timeouts) {
    auto admitted = AdmitCheckpoint(Form({{"container_id", "c1"}, {"location", "x"}, {"timeout", text}}));
    ASSERT_TRUE(std::holds_alternative<CheckpointJob>(admitted)) << text;
    EXPECT_EQ(std::get<CheckpointJob>(admitted).timeout, want) << text;
    EXPECT_EQ(std::get<CheckpointJob>(admitted).location, "/var/lib/tavik/x");
  }

  // Each held job keeps its container's token until it is destroyed.
  std::vector<CheckpointJob> held;
  for (int i = 0; i < 8; ++i) {
    auto admitted = AdmitCheckpoint(Form({{"container_id", "id" + std::to_string(i)}, {"location", "x"}}));
    ASSERT_TRUE(std::holds_alternative<CheckpointJob>(admitted)) << i;
    held.push_back(std::move(std::get<CheckpointJob>(admitted)));
    if (i == 0) {
      EXPECT_EQ(checkpointOps(Form({{"container_id", "id0"}, {"location", "y"}})),
                "acquire token failed: id: id0, has acquired\n");
    }
  }
  EXPECT_EQ(checkpointOps(Form({{"container_id", "other"}, {"location", "x"}})),
            "acquire token failed: reach max, wait release and retry\n");
  // With all eight places taken, even id3, which already holds a token, gets the limit answer, so
  // the limit is checked before the per-container check.
  EXPECT_EQ(checkpointOps(Form({{"container_id", "id3"}, {"location", "x"}})),
            "acquire token failed: reach max, wait release and retry\n");
  held.clear();  // the tokens go back
  auto admitted = AdmitCheckpoint(Form({{"container_id", "other"}, {"location", "x"}}));
  EXPECT_TRUE(std::holds_alternative<CheckpointJob>(admitted));
}

}  // namespace
}  // namespace tavik::daemon
