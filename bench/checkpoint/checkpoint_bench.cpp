// The agent's checkpoint of a running container against the same runc calls
// made directly (pause, checkpoint with the agent's options, resume), in
// alternating order round by round on the same container. Prints the median
// total times, their ratio, and the frozen window of each: the time the
// container's freezer cgroup (v1 or v2) is frozen, sampled every 200 µs by a
// thread; a round whose window one side missed is dropped on both.
// Usage: checkpoint_bench AGENT ROOT CONTAINER_ID WORK_DIR [ROUNDS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/freezer.h"
#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s AGENT ROOT CONTAINER_ID WORK_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string agent = argv[1], root = argv[2], id = argv[3], work = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 10;
  auto runc = tavik::osutil::LookPath("runc");
  if (!runc.ok()) {
    std::fprintf(stderr, "%s\n", runc.error().message().c_str());
    return 1;
  }
  // The container's pid from its state file is enough here; runc state would
  // print JSON that we would have to parse.
  auto state = tavik::osutil::ReadFile(root + "/" + id + "/state.json");
  pid_t pid = 0;
  if (state.ok()) {
    auto at = state->find("\"init_process_pid\":");
    if (at != std::string::npos) pid = std::atoi(state->c_str() + at + 19);
  }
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
        tavik::osutil::MkdirAll(wp, 0750);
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
