// The daemon's part in keeping containers from staying frozen, with a busybox
// container run and paused by the real runc, in a private mount namespace
// (ISOLATED): records of pauses left by agents that are gone are acted on at
// start-up and when a job's agent fails, and a hanging resume is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "pkg/pause/pause.h"
#include "tests/integration/daemon/daemon_fixture.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/runc_container.h"

namespace tavik::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A pid that is surely nobody's: a child that has ended and been reaped.
pid_t GonePid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class FailsafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BecomeSubreaper();
    ASSERT_FALSE(fixture_.SetUp());
    root_ = fixture_.scratch() + "/runc-state";
    id_ = UniqueContainerId("failsafe");
    std::string bundle = fixture_.scratch() + "/" + id_;
    ASSERT_FALSE(MakeBusyboxBundle(bundle));
    auto c = RuncContainer::Run(root_, bundle, id_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    container_ = std::move(*c);
    ASSERT_GT(WaitCounterAbove(bundle, 2), 2);
  }
  void TearDown() override {
    container_.reset();
    fixture_.TearDown();
  }

  // Pauses the container as an agent would, with its record, and the agent
  // then gone.
  pause::Record PauseLeftBehind(const std::string &location) {
    pause::Record r;
    r.id = id_;
    r.root = root_;
    r.location = location;
    auto freezer = pause::FreezerOf(container_->Pid());
    r.freezer = freezer.ok() ? *freezer : "";
    r.owner_pid = GonePid();
    r.owner_start = 1;
    EXPECT_FALSE(pause::Write(r));
    EXPECT_EQ(container_->Runc({"pause", id_}).status, 0);
    EXPECT_EQ(container_->Status(), "paused");
    return r;
  }

  // Running and counting again, and its record gone.
  void ExpectResumed(const pause::Record &r) {
    EXPECT_EQ(container_->Status(), "running");
    long now = ReadCounter(container_->bundle());
    EXPECT_GT(WaitCounterAbove(container_->bundle(), now), now);
    EXPECT_FALSE(std::filesystem::exists(pause::RecordPath(r)));
  }

  // The fake agent's checkpoint pauses the container for real and is then
  // killed; its resume runs `resume`.
  void WriteAgent(const std::string &resume) {
    fixture_.WriteAgent("if [ \"$1\" = checkpoint ]; then\n  runc --root " + root_ + " pause " + id_ +
                        "\n  kill -KILL $$\nfi\n" + resume);
  }

  DaemonFixture fixture_;
  std::string root_, id_;
  std::unique_ptr<RuncContainer> container_;
};

// A restart of the daemon over a container that an earlier run's agent left
// paused resumes it; a record whose agent still runs is left to that agent.
TEST_F(FailsafeTest, StartUpResumesWhatAnEarlierRunLeftPaused) {
  pause::Record left = PauseLeftBehind("/var/lib/tavik/before-restart");
  pause::Record owned;
  owned.id = "still-checkpointing";
  owned.root = root_;
  owned.location = "/var/lib/tavik/running";
  owned.owner_pid = ::getpid();
  owned.owner_start = *pause::StartTime(::getpid());
  ASSERT_FALSE(pause::Write(owned));

  pid_t pid = fixture_.Start({});
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "checkpoint HTTP service disabled")) << fixture_.Output(pid);
  std::string out = fixture_.Output(pid);
  EXPECT_NE(out.find("resumed container " + id_ + " from its pause record"), std::string::npos) << out;
  EXPECT_NE(out.find("container still-checkpointing is paused by running agent"), std::string::npos) << out;
  ExpectResumed(left);
  EXPECT_TRUE(std::filesystem::exists(pause::RecordPath(owned)));
}

// An agent that outlived an earlier daemon and dies after the new one has
// started: its pause is undone on the next housekeeping pass (every 60 s).
TEST_F(FailsafeTest, HousekeepingResumesForAnAgentThatDiedLater) {
  pid_t agent = ::fork();
  if (agent == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(agent, 0);
  pause::Record r = PauseLeftBehind("/var/lib/tavik/outlived");
  r.owner_pid = agent;
  r.owner_start = *pause::StartTime(agent);
  ASSERT_FALSE(pause::Write(r));

  pid_t pid = fixture_.Start({});
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "checkpoint HTTP service disabled")) << fixture_.Output(pid);
  EXPECT_NE(fixture_.Output(pid).find("is paused by running agent " + std::to_string(agent)), std::string::npos);
  EXPECT_EQ(container_->Status(), "paused") << "left to its agent";

  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_TRUE(fixture_.WaitForOutput(pid, "resumed container " + id_ + " from its pause record", 90s))
      << fixture_.Output(pid);
  ExpectResumed(r);
}

// An agent killed after it paused the container: the job resumes the
// container from the record the agent left, and answers with the agent's end.
TEST_F(FailsafeTest, KilledAgentsPauseIsUndoneByTheJob) {
  WriteAgent("exit 0");
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  pause::Record r;
  r.id = id_;
  r.root = root_;
  r.location = "/var/lib/tavik/killed";
  r.owner_pid = GonePid();
  ASSERT_FALSE(pause::Write(r));

  auto resp = HttpRequest("GET", "/checkpoint?container_id=" + id_ + "&location=killed");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "checkpoint: " + id_ + " into /var/lib/tavik/killed, return: signal: killed\n")
      << fixture_.Output(pid);
  ExpectResumed(r);
}

// The agent's resume hangs after a time-out: it is killed, the container is
// resumed from its record, and the answer comes.
TEST_F(FailsafeTest, HangingResumeIsBoundedAndAnswered) {
  std::string resume_pid = fixture_.scratch() + "/resume.pid";
  fixture_.WriteAgent("if [ \"$1\" = checkpoint ]; then\n  runc --root " + root_ + " pause " + id_ +
                      "\n  exec sleep 600\nfi\necho $$ > " + resume_pid + "\nexec sleep 600");
  pid_t pid = fixture_.Start({"-disable-checkpoint=false"});
  ASSERT_TRUE(fixture_.WaitForSocket());
  pause::Record r;
  r.id = id_;
  r.root = root_;
  r.location = "/var/lib/tavik/hanging";
  r.owner_pid = GonePid();
  ASSERT_FALSE(pause::Write(r));

  // The agent's resume is killed after 30 s.
  HttpConnection conn;
  ASSERT_FALSE(conn.Connect(DaemonFixture::kSocket));
  auto resp = conn.Request("GET", "/checkpoint?container_id=" + id_ + "&location=hanging&timeout=1", "", "", 120s);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "checkpoint: " + id_ + " into /var/lib/tavik/hanging, return: checkpoint timeout\n")
      << fixture_.Output(pid);
  ExpectResumed(r);
  pid_t hung = std::atoi(ReadFile(resume_pid).c_str());
  ASSERT_GT(hung, 0);
  EXPECT_FALSE(ProcessAlive(hung));
  // The token went back with the answer.
  auto again = HttpRequest("GET", "/checkpoint?container_id=" + id_ + "&location=hanging");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "checkpoint: " + id_ +
                             " into /var/lib/tavik/hanging, return: location '/var/lib/tavik/hanging' already "
                             "exists\n");
}

}  // namespace
}  // namespace tavik::testing
