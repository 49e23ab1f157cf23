// Lazy restore through containerd: with "lazy_pages" on, the agent runs
// CRIU's lazy-pages server beside runc restore, the restored program runs
// before its memory is back, and the server delivers every page and then
// ends. A program that filled 64 MiB with a known pattern checks every word
// after the restore. When the server fails, nothing of the restore is left;
// when it cannot start, the restore brings all memory back itself.
//
// CRIU is reached through a wrapper first on PATH (containerd, its shims,
// runc and the agent all inherit it) that passes every call on to the real
// CRIU, except "lazy-pages" when the test tells it to fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "pkg/process/group.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"
#include "tests/support/temp_dir.h"

namespace tavik {
namespace {

using testing::CommandOptions;
using testing::CommandResult;

constexpr char kImage[] = "localhost/tavik/dirty-memory:latest";
constexpr char kMemoryMib[] = "64";

std::string AgentPath() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent"; }
std::string ProgramPath() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/tests/support/dirty-memory"; }

// Waits for `done` to hold, looking every 20 ms, for at most `limit_s` (a
// bound for a hung run, not a measure).
bool WaitFor(const std::function<bool()> &done, double limit_s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wrapper's modes for "criu lazy-pages": pass (the real server),
// "silent" (reports that it listens, serves nothing, never ends) and "dies"
// (ends before it listens).
constexpr char kWrapper[] = R"sh(#!/bin/sh
if [ "$1" = lazy-pages ]; then
  case "$(cat "$(dirname "$0")/mode" 2>/dev/null)" in
    silent) printf '\0' >&3; exec 3>&-; while :; do sleep 1; done ;;
    dies) exit 1 ;;
  esac
fi
exec /opt/tavik-criu/bin/criu "$@"
)sh";

class LazyRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    ASSERT_FALSE(wrapper_.path().empty());
    ASSERT_FALSE(osutil::WriteFile(wrapper_.path() + "/criu", kWrapper, 0755));
    old_path_ = osutil::Getenv("PATH");
    ::setenv("PATH", (wrapper_.path() + ":/opt/tavik-criu/bin:" + old_path_).c_str(), 1);
    auto started = testing::ContainerdFixture::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    containerd_ = std::move(*started);
    ns_ = testing::UniqueName("tavik-lazy");
    ASSERT_FALSE(testing::ImportImageWith(*containerd_, ns_, kImage, {ProgramPath()}));
    SetLazyPages("true");
  }

  void SetLazyPages(const std::string &value) {
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd_->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\", \"lazy_pages\": \"" + value + "\"}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));
  }
  void TearDown() override {
    if (containerd_) {
      for (const auto &id : ids_) RemoveContainer(id);
      (void)containerd_->Stop();  // teardown: a failure to stop shows in the next test
    }
    ::unlink("/etc/tavik-agent.json");
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  void SetWrapperMode(const std::string &mode) {
    ASSERT_FALSE(osutil::WriteFile(wrapper_.path() + "/mode", mode, 0644));
  }

  void RemoveContainer(const std::string &id) {
    containerd_->Ctr({"task", "rm", "-f", id}, ns_, 30);
    containerd_->Ctr({"containers", "rm", id}, ns_, 30);
  }

  // ctr run of the pattern program; restored from `location` when not empty.
  CommandResult Run(const std::string &id, const std::string &location) {
    ids_.push_back(id);
    std::vector<std::string> args{"run", "-d", "--null-io", "--runc-binary", AgentPath()};
    if (!location.empty()) args.insert(args.end(), {"--env", "TAVIK_SNAPSHOT_IMAGE_PATH=" + location});
    args.insert(args.end(), {kImage, id, ProgramPath(), kMemoryMib});
    return containerd_->Ctr(args, ns_, 120);
  }

  std::string Rootfs(const std::string &id) const {
    return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + ns_ + "/" + id + "/rootfs";
  }
  std::string AgentLog(const std::string &id) const {
    auto log = osutil::ReadFile("/var/run/tavik/restore/" + ns_ + "_" + id + "/tavik-agent.log");
    return log.ok() ? *log : "";
  }

  // Asks the program to read all of its memory back; its answer.
  std::string Check(const std::string &id) {
    const std::string checked = Rootfs(id) + "/check-result";
    ::unlink(checked.c_str());
    if (osutil::WriteFile(Rootfs(id) + "/check-request", "", 0644)) return "cannot ask";
    std::string answer;
    WaitFor(
        [&] {
          auto text = osutil::ReadFile(checked);
          if (text.ok()) answer = *text;
          return text.ok();
        },
        120);
    return answer;
  }

  // The lazy-pages server the agent logged as started, 0 when none.
  pid_t LazyServer(const std::string &id) const {
    const std::string log = AgentLog(id), mark = "criu lazy-pages started (pid ";
    auto at = log.find(mark);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(log.c_str() + at + mark.size()));
  }

  // A checkpoint of a running pattern program, taken through the agent.
  std::string Checkpoint() {
    const std::string id = testing::UniqueName("src");
    CommandResult run = Run(id, "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(WaitFor([&] { return osutil::ReadFile(Rootfs(id) + "/ready").ok(); }, 60))
        << "the program never filled its memory";
    // Its answer names the seed of its pattern: a copy that answers the same
    // has this memory, not a fresh program's.
    expected_ = Check(id);
    EXPECT_EQ(expected_.rfind(std::string("ok ") + kMemoryMib + " MiB, seed ", 0), 0u) << expected_;
    const std::string location = containerd_->dir() + "/ckpt-" + id;
    CommandOptions options;
    options.timeout_s = 120;
    options.env = {"TAVIK_CHECKPOINT_PATH=" + location};
    CommandResult ckpt = testing::RunCommand(
        {AgentPath(), "--root", "/run/containerd/runc/" + ns_, "checkpoint", "--image-path", location, id}, options);
    auto log = osutil::ReadFile(location + "/tavik-agent.log");
    EXPECT_EQ(ckpt.status, 0) << ckpt.err << (log.ok() ? *log : "");
    RemoveContainer(id);
    return location;
  }

  bool TaskListed(const std::string &id) const {
    auto tasks = containerd_->CtrOk({"task", "ls"}, ns_, 30);
    return !tasks.ok() || tasks->find(id) != std::string::npos;
  }

  testing::TempDir wrapper_{"criu-wrapper"};
  std::string old_path_, ns_;
  std::string expected_;  // the checkpointed program's answer to a check
  std::vector<std::string> ids_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

TEST_F(LazyRestoreTest, RestoredMemoryIsWholeAndTheServerEndsOnceEveryPageIsIn) {
  const std::string location = Checkpoint();
  ASSERT_FALSE(HasFailure());
  const std::string id = testing::UniqueName("lazy");
  CommandResult run = Run(id, location);
  ASSERT_EQ(run.status, 0) << run.err << AgentLog(id);
  const std::string log = AgentLog(id);
  EXPECT_NE(log.find("--lazy-pages"), std::string::npos) << log;
  EXPECT_NE(log.find("delivers the rest of " + id + "'s memory in the background"), std::string::npos) << log;
  const pid_t server = LazyServer(id);
  ASSERT_GT(server, 0) << log;

  // Every word, touched right after the restore: the pages not yet pushed
  // are fetched on demand.
  EXPECT_EQ(Check(id), expected_);
  // The server ends by itself once all memory is in place, and the memory
  // is still whole without it.
  EXPECT_TRUE(WaitFor([&] { return !process::IsGroupAlive(server); }, 120)) << "the lazy-pages server never ended";
  EXPECT_EQ(Check(id), expected_);
}

TEST_F(LazyRestoreTest, AFailingServerLeavesNothingAndOneThatCannotStartMeansAFullRestore) {
  const std::string location = Checkpoint();
  ASSERT_FALSE(HasFailure());

  // The server says it listens but serves nothing: CRIU's restore fails,
  // and neither the container nor the server is left.
  SetWrapperMode("silent");
  const std::string failed = testing::UniqueName("silent");
  CommandResult run = Run(failed, location);
  EXPECT_NE(run.status, 0) << AgentLog(failed);
  const pid_t server = LazyServer(failed);
  ASSERT_GT(server, 0) << AgentLog(failed);
  EXPECT_FALSE(process::IsGroupAlive(server)) << "the lazy-pages server of a failed restore still runs";
  EXPECT_NE(AgentLog(failed).find("taken down"), std::string::npos) << AgentLog(failed);
  EXPECT_FALSE(TaskListed(failed));
  CommandResult state =
      testing::RunCommand({"runc", "--root", "/run/containerd/runc/" + ns_, "state", failed}, testing::WithTimeout(30));
  EXPECT_NE(state.status, 0) << "runc still knows the container: " << state.out;

  // The server ends before it listens: nothing has run yet, so the restore
  // brings all memory back itself, and the program's memory is whole.
  SetWrapperMode("dies");
  const std::string full = testing::UniqueName("full");
  run = Run(full, location);
  ASSERT_EQ(run.status, 0) << run.err << AgentLog(full);
  EXPECT_NE(AgentLog(full).find("lazy pages for " + full + " unavailable, restoring all memory first"),
            std::string::npos)
      << AgentLog(full);
  EXPECT_EQ(AgentLog(full).find("--lazy-pages"), std::string::npos) << AgentLog(full);
  EXPECT_EQ(Check(full), expected_);

  // And with the server whole again, the same checkpoint restores lazily.
  SetWrapperMode("");
  const std::string again = testing::UniqueName("again");
  run = Run(again, location);
  ASSERT_EQ(run.status, 0) << run.err << AgentLog(again);
  EXPECT_NE(AgentLog(again).find("--lazy-pages"), std::string::npos) << AgentLog(again);
  EXPECT_EQ(Check(again), expected_);
}

// The pages image is hashed while CRIU restores, and the restored processes
// wait for the verdict: a pages image changed after the checkpoint (same
// size) fails the create with the file named, in both modes, and nothing of
// the restore runs on.
TEST_F(LazyRestoreTest, ChangedPagesFailTheRestoreBeforeTheProgramRuns) {
  const std::string location = Checkpoint();
  ASSERT_FALSE(HasFailure());
  std::string pages;
  for (const auto &entry : std::filesystem::directory_iterator(location + "/image")) {
    const std::string name = entry.path().filename();
    if (name.rfind("pages-", 0) == 0 && entry.file_size() > (4u << 20)) pages = entry.path();
  }
  ASSERT_FALSE(pages.empty()) << "no large pages image in " << location;
  {
    std::fstream file(pages, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1 << 20);
    file.put('\x5a');
  }
  for (const char *lazy : {"true", "false"}) {
    SCOPED_TRACE(std::string("lazy_pages ") + lazy);
    SetLazyPages(lazy);
    const std::string id = testing::UniqueName("changed");
    CommandResult run = Run(id, location);
    EXPECT_NE(run.status, 0) << AgentLog(id);
    const std::string log = AgentLog(id);
    EXPECT_NE(
        log.find("does not match its manifest: different [image/" + std::filesystem::path(pages).filename().string()),
        std::string::npos)
        << log;
    EXPECT_FALSE(TaskListed(id));
    CommandResult state =
        testing::RunCommand({"runc", "--root", "/run/containerd/runc/" + ns_, "state", id}, testing::WithTimeout(30));
    EXPECT_NE(state.status, 0) << "runc still knows the container: " << state.out;
    // Refused at the gate, after CRIU had restored the processes and before
    // they ran: the hashing ran beside the restore.
    auto criu_log = osutil::ReadFile("/var/run/tavik/restore/" + ns_ + "_" + id + "/work/restore.log");
    EXPECT_NE(criu_log.ok() ? criu_log->find("Aborting restore due to post-restore script") : std::string::npos,
              std::string::npos);
    if (const pid_t server = LazyServer(id); server > 0) {
      EXPECT_FALSE(process::IsGroupAlive(server));
    }
  }
}

}  // namespace
}  // namespace tavik
