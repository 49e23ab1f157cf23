// Workloads of the shapes users run, each checkpointed through the daemon and
// restored through containerd into a new container of the same image, with
// its state checked in the restored copy: memory of a real size, a tree of
// 20 processes, data in /dev/shm, and a restored container checkpointed and
// restored again. The image is busybox with a static program that dirties and
// checks memory. Fixture: end_to_end_fixture.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "tests/integration/e2e/end_to_end_fixture.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"

namespace tavik {
namespace {

using testing::CommandResult;

constexpr char kImage[] = "localhost/tavik/workloads:latest";

std::string DirtyMemoryPath() { return BuildDir() + "/tests/support/dirty-memory"; }

class WorkloadsTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
    Error imported = testing::ImportImageWith(*containerd_, kNamespace, kImage, {DirtyMemoryPath()});
    ASSERT_FALSE(imported) << imported.message();
  }

  // Starts `script` in a new container and waits for it to write /ready.
  void Start(const std::string &id, const std::string &script) {
    auto run = RunImage(kImage, id, {}, script);
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_TRUE(WaitForFile(Rootfs(id) + "/ready", 120)) << id << " never got ready";
  }

  // The answer of the dirty-memory program in container `id` to a check of
  // its memory asked for now.
  std::string CheckMemory(const std::string &id) {
    ::unlink((Rootfs(id) + "/check-result").c_str());
    EXPECT_FALSE(osutil::WriteFile(Rootfs(id) + "/check-request", "", 0644));
    EXPECT_TRUE(WaitForFile(Rootfs(id) + "/check-result", 60)) << id << " did not answer its check";
    return Slurp(Rootfs(id) + "/check-result");
  }

  // Checkpoints `id` through the daemon into `location`; the container goes
  // on running.
  void CheckpointInto(const std::string &id, const std::string &location) {
    ASSERT_EQ(Checkpoint(id, location, 300), CheckpointSucceeded(id, location))
        << DaemonLog() << Slurp(location + "/tavik-agent.log");
    EXPECT_EQ(TaskStatus(id), "RUNNING");
  }

  // Checkpoints `id` and restores the checkpoint into the new container
  // `copy`, which must be running when `ctr run` returns.
  void CheckpointAndRestore(const std::string &id, const std::string &copy, const std::string &script) {
    const std::string location = containerd_->dir() + "/checkpoints/" + id;
    ASSERT_NO_FATAL_FAILURE(CheckpointInto(id, location));
    auto run = Restore(kImage, copy, location, script);
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(TaskStatus(copy), "RUNNING");
  }
};

// 64 MiB dirtied with a pattern: after the restore, the same program (same
// seed) finds every byte where it left it, and so does the original.
TEST_F(WorkloadsTest, DirtiedMemoryComesBackByteForByte) {
  const std::string script = "exec " + DirtyMemoryPath() + " 64";
  const std::string id = testing::UniqueName("memory");
  ASSERT_NO_FATAL_FAILURE(Start(id, script));
  const std::string before = CheckMemory(id);
  ASSERT_TRUE(Contains(before, "ok 64 MiB, seed ")) << before;

  const std::string copy = testing::UniqueName("memory-copy");
  ASSERT_NO_FATAL_FAILURE(CheckpointAndRestore(id, copy, script));
  EXPECT_EQ(CheckMemory(copy), before);
  EXPECT_EQ(CheckMemory(id), before);
}

// Four branches of four leaves, every branch and leaf counting into
// /counts/<name> with its pid in /pids/<name>: 20 counting processes below
// the container's init. After the restore all 20 are alive in the copy (not
// zombies) and go on counting from where they were.
constexpr char kProcessTree[] =
    "mkdir /counts /pids /new; "
    "printf '%s\\n' 'echo $$ > /new/$1; mv /new/$1 /pids/$1' "
    "'i=0; while :; do i=$((i+1)); echo $i > /new/c$1; mv /new/c$1 /counts/$1; sleep 0.2; done' > /counter; "
    "printf '%s\\n' 'for leaf in 1 2 3 4; do sh /counter $1.$leaf & done' 'exec sh /counter $1' > /branch; "
    "for branch in 1 2 3 4; do sh /branch $branch & done; "
    "until [ $(ls /pids | wc -l) -eq 20 ]; do sleep 0.1; done; echo ready > /ready; wait";

TEST_F(WorkloadsTest, TwentyProcessesAllComeBackCounting) {
  const std::string id = testing::UniqueName("tree");
  ASSERT_NO_FATAL_FAILURE(Start(id, kProcessTree));
  std::vector<std::string> names;
  for (const char *branch : {"1", "2", "3", "4"}) {
    names.push_back(branch);
    for (const char *leaf : {"1", "2", "3", "4"}) names.push_back(std::string(branch) + "." + leaf);
  }
  // Lower bounds of the values the checkpoint holds.
  std::map<std::string, long> before;
  for (const auto &name : names) before[name] = testing::WaitNumberAbove(Rootfs(id) + "/counts/" + name, 0, 30);

  const std::string copy = testing::UniqueName("tree-copy");
  ASSERT_NO_FATAL_FAILURE(CheckpointAndRestore(id, copy, kProcessTree));
  for (const auto &name : names) {
    // A counter started afresh would count from 1, slowly.
    const std::string counter = Rootfs(copy) + "/counts/" + name;
    const long first = testing::ReadNumber(counter);
    EXPECT_GE(first, before[name]) << name;
    EXPECT_GT(testing::WaitNumberAbove(counter, first, 30), first) << name << " stopped counting";
  }
  // Each process by the pid it had: the state letter from /proc in the
  // restored container, so that a zombie is not taken for a live process.
  const std::string states = Exec(
      copy,
      {"sh", "-c", "for f in /pids/*; do echo ${f#/pids/} $(cut -d' ' -f3 /proc/$(cat $f)/stat 2>/dev/null); done"});
  std::istringstream lines(states);
  int alive = 0;
  for (std::string name, state; lines >> name >> state;) {
    if (state != "Z" && state != "X") ++alive;
  }
  EXPECT_EQ(alive, 20) << states;
}

// Data in the container's /dev/shm (a tmpfs of the container's own, not part
// of its root file system): a file written by the shell and held open by the
// counter, and 16 MiB that a program keeps mapped shared, as programs sharing
// memory through /dev/shm do. After the restore the copy has the same bytes
// in both, and the program finds its mapping intact.
TEST_F(WorkloadsTest, DevShmDataComesBack) {
  const std::string script =
      "head -c 4194304 /dev/urandom > /dev/shm/data; echo note > /dev/shm/note; "
      "exec 3</dev/shm/data; " +
      DirtyMemoryPath() + " 16 /dev/shm/region & " + testing::kCounterLoop;
  const std::string id = testing::UniqueName("shm");
  ASSERT_NO_FATAL_FAILURE(Start(id, script));
  const std::string sum = Exec(id, {"sha256sum", "/dev/shm/data", "/dev/shm/region"});
  ASSERT_TRUE(Contains(sum, "/dev/shm/region")) << sum;
  const std::string before = CheckMemory(id);
  ASSERT_TRUE(Contains(before, "ok 16 MiB, seed ")) << before;

  const std::string copy = testing::UniqueName("shm-copy");
  ASSERT_NO_FATAL_FAILURE(CheckpointAndRestore(id, copy, script));
  EXPECT_EQ(Exec(copy, {"sha256sum", "/dev/shm/data", "/dev/shm/region"}), sum);
  EXPECT_EQ(Exec(copy, {"cat", "/dev/shm/note"}), "note\n");
  EXPECT_EQ(CheckMemory(copy), before);
  EXPECT_TRUE(Counting(copy));
}

// A restored container is checkpointed and restored again, twice: each
// generation goes on from its parent's count, which never goes backwards,
// each parent keeps running, and the first one's changes to its files (a new,
// an appended and a deleted file) are carried through every generation.
TEST_F(WorkloadsTest, ThreeGenerationsNeverCountBackwards) {
  const std::string script = "echo ready > /ready; " + kScript;
  std::string parent = testing::UniqueName("gen0");
  ASSERT_NO_FATAL_FAILURE(Start(parent, script));
  long last = testing::WaitCounterAbove(Bundle(parent), 10, 30);
  ASSERT_GT(last, 10);
  for (int generation = 1; generation <= 3; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    const std::string child = testing::UniqueName("gen" + std::to_string(generation));
    ASSERT_NO_FATAL_FAILURE(CheckpointAndRestore(parent, child, script));
    CommandResult saved = testing::RunCommand(
        {"tar", "-xOf", containerd_->dir() + "/checkpoints/" + parent + "/rootfs-diff.tar", "count"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_GE(std::atol(saved.out.c_str()), last);
    const long first = testing::ReadCounter(Bundle(child));
    EXPECT_GE(first, std::atol(saved.out.c_str()));
    EXPECT_TRUE(Counting(child));
    EXPECT_TRUE(Counting(parent)) << "the parent stopped after its checkpoint";
    EXPECT_EQ(Slurp(Rootfs(child) + "/root/note"), "e2e-note\n");
    EXPECT_TRUE(Contains(Slurp(Rootfs(child) + "/etc/passwd"), "e2e:x:7:7::/:/bin/sh"));
    EXPECT_FALSE(std::filesystem::exists(Rootfs(child) + "/etc/group"));
    last = testing::WaitCounterAbove(Bundle(child), first, 10);
    parent = child;
  }
}

}  // namespace
}  // namespace tavik
