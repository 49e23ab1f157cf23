// The agent's checkpoint of a running container against the same runc calls
// made directly (pause, checkpoint with the agent's options, resume), in
// alternating order round by round on the same container. The container is
// started by a private containerd and the agent uses the real containerd
// rootfs engine, so its frozen window holds the rootfs export that a user
// pays for. Prints the median total times, the median of their per-round
// ratios, and the frozen window of each: the time the container's freezer
// cgroup (v1 or v2) is frozen, sampled every 200 µs by a thread; a round
// whose window one side missed is dropped on both.
// Usage: checkpoint_bench BUILD_DIR [ROUNDS]; TAVIK_SOURCE_DIR must name the
// source tree (for the image script). Runs in its own private mount
// namespace, so /etc, /run, /var/log and /var/lib stay the host's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/freezer.h"
#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/runc_container.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs argv (argv[0] a path) with `env`, output to /dev/null; its exit status.
int Run(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<char *> argv, envp;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using tavik::bench::FreezerStateFile;
using tavik::bench::FreezerWatch;

struct Sample {
  std::vector<double> total, frozen;
};

void Print(const char *name, const Sample &s) {
  std::printf("  %-34s total median %8.1f ms\n", name, tavik::bench::Median(s.total));
}

constexpr char kNamespace[] = "default";

int Fail(const std::string &what) {
  std::fprintf(stderr, "checkpoint_bench: %s\n", what.c_str());
  return 1;
}

int Main(const std::string &build, int rounds) {
  tavik::testing::BecomeSubreaper();
  ::setenv("PATH", ("/opt/tavik-criu/bin:" + tavik::osutil::Getenv("PATH")).c_str(), 1);
  ::unsetenv("TAVIK_CHECKPOINT_PATH");
  auto runc = tavik::osutil::LookPath("runc");
  if (!runc.ok()) return Fail(runc.error().message());
  auto started = tavik::testing::ContainerdFixture::Start();
  if (!started.ok()) return Fail(started.error().message());
  std::unique_ptr<tavik::testing::ContainerdFixture> containerd = std::move(*started);
  if (tavik::Error err = tavik::testing::ImportBusyboxImage(*containerd, kNamespace)) return Fail(err.message());
  // The real rootfs engine, on the private containerd.
  const std::string root = std::string("/run/containerd/runc/") + kNamespace;
  std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd->socket() +
                       "\", \"runtime_root\": \"/run/containerd/runc\"}";
  if (tavik::Error err = tavik::osutil::WriteFile("/etc/tavik-agent.json", config, 0600)) return Fail(err.message());
  const std::string agent = build + "/cmd/tavik-agent/tavik-agent";
  const std::string work = containerd->dir() + "/locations";
  std::filesystem::create_directories(work);

  const std::string id = tavik::testing::UniqueName("ckpt-bench");
  auto run = containerd->CtrOk(
      {"run", "-d", "--null-io", tavik::testing::kBusyboxImage, id, "sh", "-c", tavik::testing::kCounterLoop},
      kNamespace, 120);
  if (!run.ok()) return Fail(run.error().message());
  struct Remover {
    const tavik::testing::ContainerdFixture &c;
    std::string id;
    ~Remover() {
      c.Ctr({"task", "rm", "-f", id}, kNamespace, 30);
      c.Ctr({"containers", "rm", id}, kNamespace, 30);
    }
  } remover{*containerd, id};
  const pid_t pid = containerd->TaskPid(id, kNamespace);
  FreezerWatch watch(FreezerStateFile(pid));
  if (!watch.ok()) std::fprintf(stderr, "no freezer cgroup found for pid %d: frozen window not measured\n", pid);

  std::vector<std::string> env = tavik::osutil::WithoutVariable(tavik::osutil::Environ(), "TAVIK_CHECKPOINT_PATH");
  Sample via_agent, direct;
  const int warmup = 2;
  for (int r = 0; r < warmup + rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      // Alternate which goes first, so neither always follows the other.
      const bool agent_turn = (turn == 0) == (r % 2 == 0);
      const std::string loc = work + "/r" + std::to_string(r) + (agent_turn ? "-agent" : "-direct");
      if (watch.ok()) watch.Start();
      auto start = Clock::now();
      int status = 0;
      if (agent_turn) {
        std::vector<std::string> agent_env = env;
        agent_env.push_back("TAVIK_CHECKPOINT_PATH=" + loc);
        status = Run({agent, "checkpoint", "--image-path", loc, id}, agent_env);
      } else {
        const std::string image = loc + "/image", wp = image + "/work";
        if (tavik::Error err = tavik::osutil::MkdirAll(wp, 0750)) std::fprintf(stderr, "%s\n", err.message().c_str());
        status = Run({*runc, "--root", root, "pause", id}, env);
        if (status == 0) {
          status = Run({*runc, "--root", root, "checkpoint", "--image-path", image, "--work-path", wp, "--ext-unix-sk",
                        "--file-locks", "--leave-running", id},
                       env);
          int resumed = Run({*runc, "--root", root, "resume", id}, env);
          if (status == 0) status = resumed;
        }
      }
      double total = Ms(Clock::now() - start);
      double frozen = watch.ok() ? watch.Stop() : -1;
      if (status != 0) {
        std::fprintf(stderr, "%s checkpoint failed with status %d (location %s)\n", agent_turn ? "agent" : "direct",
                     status, loc.c_str());
        return 1;
      }
      Run({"/bin/rm", "-rf", loc}, env);
      if (r < warmup) continue;
      Sample &s = agent_turn ? via_agent : direct;
      s.total.push_back(total);
      s.frozen.push_back(frozen);  // kept when missed, so that the rounds stay paired
    }
  }

  std::printf("checkpoint of a running busybox container, %d alternating rounds (+%d warm-up)\n", rounds, warmup);
  Print("tavik-agent checkpoint", via_agent);
  Print("runc pause + checkpoint + resume", direct);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) ratios.push_back(via_agent.total[i] / direct.total[i]);
  std::printf("  agent / direct total: %.3fx (median of per-round ratios; ratio of medians %.3fx)\n",
              tavik::bench::Median(ratios), tavik::bench::Median(via_agent.total) / tavik::bench::Median(direct.total));
  tavik::bench::PrintFrozenWindows("agent", "direct", via_agent.frozen, direct.frozen);
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tavik::bench::RunIsolated(argc, argv, 10, Main); }
