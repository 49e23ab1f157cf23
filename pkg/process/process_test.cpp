#include "pkg/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/process/group.h"
#include "tests/support/temp_dir.h"

namespace tavik::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Grandchildren whose parent dies come to this process instead of PID 1
// (which does not reap on these machines), so the tests can reap them.
// No core files from the signal cases.
const bool kSetUp = [] {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
  return true;
}();

class RunCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }

  std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits up to 10 s for a file to hold a non-empty text.
  std::string WaitForFile(const std::string &path) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::string text = ReadAll(path);
      if (!text.empty() && text.back() == '\n') return text;
    }
    return "";
  }

  // Reaps an orphan that came to this process, waiting up to 10 s.
  void Reap(pid_t pid) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "orphan " << pid << " did not end";
  }

  std::pair<int, Error> Sh(const std::string &script, std::int64_t timeout) {
    return RunCmd("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, timeout);
  }

  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(RunCmdTest, ExitCodesAndTexts) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, "<nil>"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -SEGV $$", -1, "signal: segmentation fault"},
      {"kill -KILL $$", -1, "signal: killed"},
  };
  for (const auto &c : cases) {
    for (std::int64_t timeout : {-1, -5, 30}) {
      auto [code, err] = Sh(c.script, timeout);
      EXPECT_EQ(code, c.code) << c.script << " timeout " << timeout;
      EXPECT_EQ(err.message(), c.text) << c.script << " timeout " << timeout;
    }
  }
}

TEST_F(RunCmdTest, StartFailureIsWrapped) {
  auto [code, err] = RunCmd(dir_ + "/missing", {}, {}, -1);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(err.message(), "failed to start command: fork/exec " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
}

TEST_F(RunCmdTest, TimeoutZeroStartsDetached) {
  auto [code, err] = RunCmd(dir_ + "/missing", {}, {}, 0);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);

  // The child waits for a gate that is only opened once the call has come
  // back: a call that waited for the child would never return.
  std::string marker = dir_ + "/marker", gate = dir_ + "/gate";
  auto [code2, err2] = Sh("while [ ! -e " + gate + " ]; do sleep 0.02; done; echo done > " + marker, 0);
  EXPECT_EQ(code2, 0);
  EXPECT_FALSE(err2);
  std::ofstream{gate};
  EXPECT_EQ(WaitForFile(marker), "done\n");
}

TEST_F(RunCmdTest, TimeoutKillsChildAndReportsCommandTimeout) {
  auto start = Clock::now();
  auto [code, err] = Sh("echo $$ > " + dir_ + "/pid; exec sleep 60", 2);
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(Is(err, ErrCommandTimeout)) << err.message();
  EXPECT_EQ(err.message(), "command timeout");
  EXPECT_EQ(code, -1);
  EXPECT_GE(elapsed, 3s);
  // Killed, not waited for: the child would have run for 60 s.
  EXPECT_LT(elapsed, 50s);
  pid_t pid = std::atoi(ReadAll(dir_ + "/pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(isProcessAlive(pid));
}

// A grandchild that ignores SIGTERM keeps the group alive after the leader
// has been killed: the take-down must go on to SIGKILL and reach it.
TEST_F(RunCmdTest, TimeoutTakesDownGrandchildThatIgnoresTerm) {
  std::string pid_file = dir_ + "/grandchild";
  auto [code, err] = Sh("sh -c 'trap \"\" TERM; echo $$ > " + pid_file + "; exec sleep 600' & while [ ! -s " +
                            pid_file + " ]; do sleep 0.05; done; sleep 600",
                        1);
  EXPECT_TRUE(Is(err, ErrCommandTimeout)) << err.message();
  EXPECT_EQ(code, -1);
  pid_t grandchild = std::atoi(ReadAll(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  // Dead (a zombie waiting for this process to reap it counts as dead).
  EXPECT_FALSE(isProcessAlive(grandchild));
  Reap(grandchild);
}

// A child that ends by itself (or is killed by someone else) can leave work
// running in its group, such as a hung runc of a killed agent: it is ended
// before the outcome is given, with or without a time limit.
TEST_F(RunCmdTest, WhatAnEndedChildLeftInItsGroupIsEnded) {
  for (std::int64_t timeout : {std::int64_t{-1}, std::int64_t{30}}) {
    SCOPED_TRACE(timeout);
    std::string pid_file = dir_ + "/left-" + std::to_string(timeout);
    auto [code, err] = Sh("sleep 600 & echo $! > " + pid_file + "; exit 3", timeout);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err.message(), "exit status 3");
    pid_t left = std::atoi(ReadAll(pid_file).c_str());
    ASSERT_GT(left, 0);
    EXPECT_FALSE(isProcessAlive(left));
    Reap(left);
  }
}

// Members that died but were not reaped (their parent is gone and nobody
// reaps orphans) answer signal 0, yet must not hold the take-down up.
TEST_F(RunCmdTest, ZombieMembersEndTheTakeDownAfterOneRound) {
  std::string pid_file = dir_ + "/grandchild";
  auto start = Clock::now();
  auto [code, err] = Sh("sleep 600 & echo $! > " + pid_file + "; wait", 1);
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(Is(err, ErrCommandTimeout)) << err.message();
  pid_t grandchild = std::atoi(ReadAll(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  // Deadline 1 s plus one pause of 1 s; five rounds would take over 6 s.
  EXPECT_LT(elapsed, 4s);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the zombie should still be there";
  EXPECT_FALSE(isProcessAlive(grandchild));
  Reap(grandchild);
}

TEST_F(RunCmdTest, ChildSeesOnlyStandardStreamsItsEnvironmentAndCleanSignals) {
  // Descriptors without close-on-exec and a blocked signal, as the daemon
  // has them, must not reach the child.
  int leaked = ::open("/dev/zero", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &term, &old);

  std::string out = dir_ + "/probe";
  auto [code, err] = RunCmd(FD_PROBE_PATH, {out}, {"A=1", "B=2", "A=3", "EMPTY="}, 30);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(out),
            "fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\npgrp_is_self 1\nsigblk 0000000000000000\n"
            "env B=2\nenv A=3\nenv EMPTY=\n");
}

TEST(CombinedOutputTest, CollectsBothStreamsAndTheWaitError) {
  auto [out, err] = CombinedOutput("/bin/sh", {"-c", "echo out; echo err >&2; exit 1"}, {});
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(err.message(), "exit status 1");

  auto [out2, err2] = CombinedOutput("/nonexistent/x", {}, {});
  EXPECT_EQ(out2, "");
  EXPECT_EQ(err2.message(), "fork/exec /nonexistent/x: no such file or directory");
}

// The bounded form ends at the limit with the whole group killed, and does
// not wait for the end of the output when something the child left behind
// keeps it open.
TEST(CombinedOutputTest, WithinALimit) {
  testing::TempDir dir;
  std::string pids = dir.path() + "/pids";
  struct Case {
    std::string script, want_output, want_error;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"echo before; sleep 600 & echo $! >> " + pids + "; exec sleep 600", "before\n", "command timeout after 300ms",
       300ms},
      {"sleep 600 & echo $! >> " + pids + "; echo done", "done\n", "<nil>", 60s},
      {"echo out; echo err >&2; exit 3", "out\nerr\n", "exit status 3", 60s},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    auto [out, err] = CombinedOutputWithin("/bin/sh", {"-c", c.script}, {}, c.limit);
    EXPECT_EQ(out, c.want_output);
    EXPECT_EQ(err.message(), c.want_error);
    if (c.limit < 1s) {
      EXPECT_TRUE(Is(err, ErrCommandTimeout));
    }
  }
  std::ifstream in(pids);
  std::vector<pid_t> left;
  for (pid_t pid; in >> pid;) left.push_back(pid);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(isProcessAlive(left[0])) << "the group went at the limit";
  ::kill(left[1], SIGKILL);
}

}  // namespace
}  // namespace tavik::process
