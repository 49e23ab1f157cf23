// Pause records against the real runc: a busybox container paused with
// `runc pause` is resumed through its record, by runc or, when runc hangs, by
// thawing its freezer cgroup. Runs in a private mount namespace, so the
// records directory is the test's own.
#include "pkg/pause/pause.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/runc_container.h"
#include "tests/support/temp_dir.h"

namespace tavik::pause {
namespace {

using testing::RuncContainer;

constexpr char kRoot[] = "/run/containerd/runc/default";

Record SelfOwned(const std::string &id) {
  Record r;
  r.id = id;
  r.root = kRoot;
  r.location = "/data/ckpt/" + id;
  r.freezer = "/sys/fs/cgroup/freezer/x";
  r.owner_pid = ::getpid();
  r.owner_start = *StartTime(::getpid());
  r.paused_at_ms = 1700000000123;
  return r;
}

TEST(PauseRecordTest, WriteReadListRemove) {
  ::system((std::string("rm -rf ") + layout::kPausedDir).c_str());
  EXPECT_TRUE(List().empty());

  Record r = SelfOwned("c1");
  ASSERT_FALSE(Write(r));
  EXPECT_EQ(RecordPath(r), std::string(layout::kPausedDir) + "/default_c1");
  struct stat st {};
  ASSERT_EQ(::stat(layout::kPausedDir, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Rewritten in place (a second pause by a later agent) and listed once,
  // without any temporary name.
  r.paused_at_ms += 1;
  ASSERT_FALSE(Write(r));
  // A record being written by someone else (its temporary name) is not
  // listed.
  const std::string partial = std::string(layout::kPausedDir) + "/.default_c2.tmp-1";
  ASSERT_FALSE(osutil::WriteFile(partial, "{", 0600));
  ASSERT_EQ(List(), std::vector<std::string>{RecordPath(r)});
  ::unlink(partial.c_str());

  auto back = Read(RecordPath(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->root, r.root);
  EXPECT_EQ(back->location, r.location);
  EXPECT_EQ(back->freezer, r.freezer);
  EXPECT_EQ(back->owner_pid, r.owner_pid);
  EXPECT_EQ(back->owner_start, r.owner_start);
  EXPECT_EQ(back->paused_at_ms, r.paused_at_ms);

  ASSERT_FALSE(Remove(r));
  EXPECT_FALSE(Remove(r)) << "a missing record counts as removed";
  EXPECT_TRUE(List().empty());
}

TEST(PauseRecordTest, ReadRejectsDamagedRecords) {
  ASSERT_FALSE(osutil::MkdirAll(layout::kPausedDir, 0750));
  const std::string path = std::string(layout::kPausedDir) + "/bad";
  for (const char *text :
       {"", "{\"id\": \"c1\"", "[]", "{\"id\": \"\", \"root\": \"/r\"}", "{\"id\": 5, \"root\": \"/r\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(osutil::WriteFile(path, text, 0600));
    EXPECT_FALSE(Read(path).ok());
  }
  ::unlink(path.c_str());
}

TEST(PauseRecordTest, OwnerAlive) {
  // A zombie child, and the pid of a child already reaped.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  Record self = SelfOwned("c1");
  struct Case {
    const char *name;
    pid_t pid;
    std::uint64_t start;
    bool alive;
  } cases[] = {
      {"this process", self.owner_pid, self.owner_start, true},
      {"pid reused by another process", self.owner_pid, self.owner_start + 1, false},
      {"zombie", zombie, 0, false},
      {"gone", gone, 0, false},
      {"no owner", 0, 0, false},
  };
  auto zombie_start = StartTime(zombie);
  ASSERT_TRUE(zombie_start.ok());
  cases[2].start = *zombie_start;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Record r = self;
    r.owner_pid = c.pid;
    r.owner_start = c.start;
    EXPECT_EQ(OwnerAlive(r), c.alive);
  }
  ::waitpid(zombie, nullptr, 0);
}

class PauseResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = osutil::Getenv("PATH");
    const std::string id = testing::UniqueContainerId("pause");
    const std::string bundle = dir_ + "/" + id;
    ASSERT_FALSE(testing::MakeBusyboxBundle(bundle));
    auto c = RuncContainer::Run(kRoot, bundle, id);
    ASSERT_TRUE(c.ok()) << c.error().message();
    container_ = std::move(*c);
    ASSERT_GT(testing::WaitCounterAbove(bundle, 2), 2);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

  // The record an agent writes before it pauses, owned by a process that is
  // gone.
  Record Paused() {
    Record r;
    r.id = container_->id();
    r.root = kRoot;
    r.location = dir_ + "/loc";
    auto freezer = FreezerOf(container_->Pid());
    EXPECT_TRUE(freezer.ok()) << freezer.error().message();
    r.freezer = freezer.ok() ? *freezer : "";
    r.owner_pid = 0;
    EXPECT_FALSE(Write(r));
    auto paused = container_->Runc({"pause", r.id});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(container_->Status(), "paused");
    return r;
  }

  // Counting again, not only reported as running.
  void ExpectRunning() {
    EXPECT_EQ(container_->Status(), "running");
    long now = testing::ReadCounter(container_->bundle());
    EXPECT_GT(testing::WaitCounterAbove(container_->bundle(), now), now);
  }

  bool RecordExists(const Record &r) { return ::access(RecordPath(r).c_str(), F_OK) == 0; }

  testing::TempDir temp_;
  std::string dir_, path_;
  std::unique_ptr<RuncContainer> container_;
};

TEST_F(PauseResumeTest, FreezerOfIsTheDirectoryRuncFreezes) {
  Record r = Paused();
  std::string state_file = osutil::JoinPath(r.freezer, "freezer.state");
  if (::access(state_file.c_str(), F_OK) == 0) {
    EXPECT_EQ(*osutil::ReadFile(state_file), "FROZEN\n");
  } else {
    EXPECT_NE(osutil::ReadFile(osutil::JoinPath(r.freezer, "cgroup.events"))->find("frozen 1"), std::string::npos);
  }
  ASSERT_FALSE(Resume(r));
}

TEST_F(PauseResumeTest, ResumesThroughRuncAndRemovesTheRecord) {
  Record r = Paused();
  ASSERT_FALSE(Resume(r));
  ExpectRunning();
  EXPECT_FALSE(RecordExists(r));

  // Found running (another resume came first): done, and the record goes.
  ASSERT_FALSE(Write(r));
  ASSERT_FALSE(Resume(r));
  ExpectRunning();
  EXPECT_FALSE(RecordExists(r));
}

// runc hangs on every resume: each attempt is killed, and the container is
// thawed through its freezer cgroup.
TEST_F(PauseResumeTest, HangingRuncFallsBackToTheFreezer) {
  Record r = Paused();
  const std::string fake = dir_ + "/hanging-runc";
  ASSERT_FALSE(osutil::MkdirAll(fake, 0755));
  ASSERT_FALSE(osutil::WriteFile(fake + "/runc", "#!/bin/sh\necho $$ >> " + fake + "/pids\nexec sleep 1000\n", 0755));
  ::setenv("PATH", (fake + ":" + path_).c_str(), 1);
  Error err = Resume(r, std::chrono::milliseconds(300), 2);
  ::setenv("PATH", path_.c_str(), 1);
  ASSERT_FALSE(err) << err.message();
  ExpectRunning();
  EXPECT_FALSE(RecordExists(r));
  // Both attempts ran and neither is left behind.
  auto pids = osutil::ReadFile(fake + "/pids");
  ASSERT_TRUE(pids.ok());
  int count = 0;
  for (std::size_t at = 0; (at = pids->find('\n', at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(testing::CountLiveProcesses({"sleep", "1000"}), 0);
}

// A runc that cannot resume and a record without a freezer: the failure is
// reported and the record stays for the next one who tries.
TEST_F(PauseResumeTest, FailureKeepsTheRecord) {
  Record r = Paused();
  r.freezer.clear();
  ASSERT_FALSE(Write(r));
  const std::string fake = dir_ + "/failing-runc";
  ASSERT_FALSE(osutil::MkdirAll(fake, 0755));
  ASSERT_FALSE(osutil::WriteFile(fake + "/runc", "#!/bin/sh\necho refused; exit 1\n", 0755));
  ::setenv("PATH", (fake + ":" + path_).c_str(), 1);
  Error err = Resume(r, std::chrono::milliseconds(2000), 2);
  ::setenv("PATH", path_.c_str(), 1);
  EXPECT_TRUE(err);
  EXPECT_TRUE(RecordExists(r));
  EXPECT_EQ(container_->Status(), "paused");
  ASSERT_FALSE(Resume(r));
  ExpectRunning();
}

}  // namespace
}  // namespace tavik::pause
