// The checkpoint command on a container that a private containerd runs from
// a local busybox image: runc and CRIU dump it, and the containerd engine
// exports its root file system changes from the overlay snapshot, while the
// container stays frozen from the dump to the end of the export.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik::shim {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::ContainerdFixture;
using testing::RunCommand;

std::string Read(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}

::testing::AssertionResult InOrder(const std::string &log, const std::vector<std::string> &lines) {
  std::size_t pos = 0;
  for (const auto &line : lines) {
    std::size_t at = log.find(line, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << log;
    pos = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

// `runc state` of a container that containerd's shim runs.
nlohmann::json State(const std::string &id) {
  CommandOptions options;
  options.timeout_s = 30;
  CommandResult r = RunCommand({"runc", "--root", "/run/containerd/runc/default", "state", id}, options);
  try {
    return nlohmann::json::parse(r.out);
  } catch (...) {
    return nlohmann::json::object();
  }
}

long Counter(const nlohmann::json &state) {
  auto text = osutil::ReadFile(state.value("rootfs", std::string()) + "/count");
  if (!text.ok() || text->empty()) return -1;
  return std::atol(text->c_str());
}

long CounterAbove(const nlohmann::json &state, long value) {
  long seen = Counter(state);
  for (int i = 0; i < 500 && seen <= value; ++i) {
    ::usleep(20000);
    seen = Counter(state);
  }
  return seen;
}

// The value after "name " on its line of the spy's log.
std::string Field(const std::string &log, const std::string &name) {
  std::size_t at = log.find(name + " ");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return log.substr(at, log.find('\n', at) - at);
}

// Writes the spy runc (see its use): around the real checkpoint a sampler
// notes, every few milliseconds, the state of the container's init process
// (field 3 of its stat: "t" while CRIU holds it stopped) and the counter in
// its root file system, one "STATE COUNT" line each; after the dump the
// counter in the exported changeset.
void WriteSpy(const std::string &dir, const std::string &runc, int pid, const std::string &rootfs,
              const std::string &loc) {
  const std::string log = dir + "/log";
  const std::string script =
      "#!/bin/sh\n"
      "case \" $* \" in\n"
      "*\" checkpoint \"*)\n"
      "  ( while [ ! -e " +
      log +
      ".stop ]; do\n"
      "      read -r stat < /proc/" +
      std::to_string(pid) +
      "/stat; set -- $stat\n"
      "      read -r count < " +
      rootfs +
      "/count\n"
      "      echo \"$3 $count\" >> " +
      log +
      ".samples; sleep 0.003\n"
      "    done; touch " +
      log +
      ".done ) </dev/null >/dev/null 2>&1 &\n"
      "  " +
      runc +
      " \"$@\"; status=$?\n"
      "  touch " +
      log + ".stop; while [ ! -e " + log +
      ".done ]; do sleep 0.01; done\n"
      "  echo \"count-in-export $(tar -xOf " +
      loc + "/rootfs-diff.tar count)\" >> " + log +
      "\n"
      "  exit $status ;;\n"
      "esac\n"
      "exec " +
      runc + " \"$@\"\n";
  ASSERT_FALSE(osutil::WriteFile(dir + "/runc", script, 0755));
}

TEST(CheckpointContainerdTest, DumpsAndExportsTheRootfsDiff) {
  // The shim and the container's init end up ours to reap.
  testing::BecomeSubreaper();
  const std::string path = osutil::Getenv("PATH");
  ::setenv("PATH", ("/opt/tavik-criu/bin:" + path).c_str(), 1);
  auto containerd = ContainerdFixture::Start();
  ASSERT_TRUE(containerd.ok()) << containerd.error().message();
  ContainerdFixture &ctd = **containerd;
  // The agent's state-root choice finds containers of "default" (and of the
  // CRI namespace) only; this containerd and its /run are private.
  const std::string ns = "default";
  ASSERT_FALSE(testing::ImportBusyboxImage(ctd, ns));
  const std::string id = testing::UniqueName("ckpt");
  auto run = ctd.CtrOk(
      {"run", "--detach", "--null-io", testing::kBusyboxImage, id, "/bin/sh", "-c", testing::kCounterLoop}, ns);
  ASSERT_TRUE(run.ok()) << run.error().message();
  struct TaskGuard {
    ContainerdFixture &ctd;
    std::string id, ns;
    ~TaskGuard() {
      ctd.Ctr({"task", "kill", "--signal", "SIGKILL", id}, ns);
      for (int i = 0; i < 200 && ctd.Ctr({"task", "delete", id}, ns).status != 0; ++i) ::usleep(20000);
      ctd.Ctr({"container", "delete", id}, ns);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } guard{ctd, id, ns};

  const nlohmann::json state = State(id);
  ASSERT_EQ(state.value("status", ""), "running") << state.dump();
  ASSERT_GT(CounterAbove(state, 3), 3);

  ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json",
                                 Sprintf(R"({"engine_name": "containerd", "engine_socket": %q})", ctd.socket()), 0600));
  const std::string loc = "/tmp/" + testing::UniqueName("loc");
  // A spy in runc's place samples the container's init process and its
  // counter while the dump runs. The dump and the export must see one
  // stopped state: while CRIU held the process the counter never moved, and
  // the exported changeset holds that very value.
  const std::string spy_dir = "/tmp/" + testing::UniqueName("spy"), spy_log = spy_dir + "/log";
  ASSERT_FALSE(osutil::MkdirAll(spy_dir, 0700));
  WriteSpy(spy_dir, *osutil::LookPath("runc"), state.value("pid", 0), state.value("rootfs", std::string()), loc);
  CommandOptions options;
  options.env = {"TAVIK_CHECKPOINT_PATH=" + loc, "PATH=" + spy_dir + ":" + osutil::Getenv("PATH")};
  options.timeout_s = 120;
  const std::string agent = osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent";
  CommandResult r = RunCommand({agent, "checkpoint", "--image-path", loc, id}, options);
  (void)osutil::WriteFile(spy_log + ".stop", "", 0600);  // in case runc never came back
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.err << "\n" << Read(loc + "/tavik-agent.log");

  const std::string spied = Read(spy_log), samples = Read(spy_log + ".samples");
  std::set<std::string> stopped_counts;
  std::istringstream lines(samples);
  for (std::string st, count; lines >> st >> count;) {
    if (st == "t" || st == "T") stopped_counts.insert(count);
  }
  ASSERT_EQ(stopped_counts.size(), 1u) << "the counter moved while CRIU held the container, or was never seen held\n"
                                       << samples;
  EXPECT_EQ(*stopped_counts.begin(), Field(spied, "count-in-export")) << spied << samples;
  EXPECT_FALSE(Read(loc + "/rootfs-diff.tar").empty());

  EXPECT_EQ(State(id).value("status", ""), "running");
  const long after = Counter(state);
  EXPECT_GT(CounterAbove(state, after), after);

  // The changeset holds what the container wrote, and the digest is the
  // tar's own.
  struct stat st {};
  ASSERT_EQ(::stat((loc + "/rootfs-diff.tar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CommandResult list = RunCommand({"tar", "-tf", loc + "/rootfs-diff.tar"});
  EXPECT_NE(("\n" + list.out).find("\ncount\n"), std::string::npos) << list.out;
  CommandResult sum = RunCommand({"sha256sum", loc + "/rootfs-diff.tar"});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(Read(loc + "/rootfs-diff.digest"), "sha256:" + sum.out.substr(0, 64));
  EXPECT_TRUE(::access((loc + "/image/inventory.img").c_str(), F_OK) == 0);
  EXPECT_EQ(Read(loc + "/container.id"), id);

  EXPECT_TRUE(
      InOrder(Read(loc + "/tavik-agent.log"),
              {"begin checkpoint for " + id + "\n", "CRIU_CALL_BY_TAVIK=1\n", "CRIU_LOG_LEVEL has been set to 1\n",
               "Skipping /dev/shm remap: no external shm mountpoint found\n",
               "Exporting rootfs diff to tar, dst: " + loc + "/rootfs-diff.tar", "Got lower snapshot mount",
               "Got upper snapshot mount",
               "Mounted lower snapshot to temp dir, path: ", "Mounted upper snapshot to temp dir, path: ",
               "Start writing rootfs-diff, lowerRoot: ", "Diff written successfully, digest: sha256:"}));
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace tavik::shim
