// The bounded runner: how a child ends (output, status, deadline, stop) and
// what is left of the tree it started when it is killed.
#include "pkg/process/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/osutil/unique_fd.h"

namespace tavik::process {
namespace {

// Orphaned grandchildren come to this process, which reaps them below, so a
// killed one is never counted as alive while it is a zombie.
const bool kSubreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

bool Alive(pid_t pid) {
  // Reap it if it is one of ours, then look.
  ::waitpid(pid, nullptr, WNOHANG);
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = ::fopen(stat.c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = ::fread(buf, 1, sizeof buf - 1, f);
  ::fclose(f);
  std::string text(buf, n);
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

Result<RunResult> Sh(const std::string &script, RunOptions options) {
  return process::Run("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, options);
}

TEST(RunTest, Ends) {
  using std::chrono::milliseconds;
  auto soon = [] { return std::chrono::steady_clock::now() + milliseconds(300); };
  struct Case {
    const char *name;
    const char *script;
    bool with_deadline;
    std::string output;
    int code;
    Error err;  // compared by identity when set, else by text
    const char *text;
  } cases[] = {
      {"output and status", "echo out; echo err >&2; exit 3", false, "out\nerr\n", 3, {}, "exit status 3"},
      {"success", "printf x", true, "x", 0, {}, "<nil>"},
      {"deadline", "echo before; exec sleep 100", true, "before\n", -1, ErrDeadlineExceeded, nullptr},
      {"signal", "kill -SEGV $$", false, "", -1, {}, "signal: segmentation fault"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.output = Output::kCapture;
    if (c.with_deadline) options.deadline = soon();
    auto run = Sh(c.script, options);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_EQ(run->output, c.output);
    EXPECT_EQ(run->ExitCode(), c.code);
    if (c.err) {
      EXPECT_EQ(run->Err(), c.err);
    } else {
      EXPECT_EQ(run->Err().message().rfind(c.text, 0), 0u) << run->Err().message();
    }
  }
}

TEST(RunTest, StartFailureIsAnError) {
  auto run = process::Run("/nonexistent/prog", {"prog"}, {}, {});
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().message().find("fork/exec /nonexistent/prog"), std::string::npos);
}

// The child keeps our process group (as runc does under the agent), so only
// its own tree may go: the grandchild that ignores SIGTERM must die too,
// and the test process itself survives.
TEST(RunTest, DeadlineKillsTheTreeOfAChildInOurGroup) {
  RunOptions options;
  options.output = Output::kCapture;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The grandchild's pid reaches us on the captured output before it sleeps.
  auto run = Sh("trap '' TERM; (trap '' TERM; exec sleep 100) & echo $!; wait", options);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  pid_t grandchild = static_cast<pid_t>(std::stol(run->output));
  ASSERT_GT(grandchild, 0);
  // SIGKILL is sent by then; the kernel ends the process a moment later.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Alive(grandchild) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(Alive(grandchild));
}

TEST(RunTest, StopDescriptorKillsTheChildAndStaysReadable) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  osutil::UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  RunOptions options;
  options.stop_fd = read_end.get();
  options.new_group = true;
  auto run = Sh("exec sleep 100", options);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->stopped);
  EXPECT_EQ(run->Err(), ErrStopped);
  // A second call sees the same stop: the runner never consumes it.
  auto again = Sh("exec sleep 100", options);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->stopped);
}

// Output held open by something the child left running does not keep a
// bounded call waiting past its deadline once the child itself has ended.
TEST(RunTest, LeftoverWriterDoesNotHoldABoundedCall) {
  RunOptions options;
  options.output = Output::kCapture;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  auto run = Sh("sleep 100 & echo $!; exit 0", options);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->ExitCode(), 0);
  pid_t leftover = static_cast<pid_t>(std::stol(run->output));
  ::kill(leftover, SIGKILL);
  ::waitpid(leftover, nullptr, 0);
}

}  // namespace
}  // namespace tavik::process
