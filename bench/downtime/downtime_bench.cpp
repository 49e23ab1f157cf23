// Downtime of a running container, in one run on one private containerd and
// the same CRIU:
//  * checkpoint through the daemon (HTTP request, agent: pause, dump, rootfs
//    export, resume) against containerd's own checkpoint (`ctr task
//    checkpoint --image-path --work-path`: pause, runc checkpoint
//    --leave-running, resume), alternating round by round on the same
//    container; prints both frozen windows (freezer cgroup not THAWED), both
//    totals and their ratios;
//  * a restore on create (`ctr run` with TAVIK_SNAPSHOT_IMAGE_PATH, the agent
//    as the shim's runc) against a cold `ctr run` of the same image.
// Usage: downtime_bench BUILD_DIR [ROUNDS]; TAVIK_SOURCE_DIR must name the
// source tree (for the image script). Runs in its own private mount
// namespace, so /etc, /run, /var/log and /var/lib stay the host's.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/daemon.h"
#include "bench/common/freezer.h"
#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/runc_container.h"

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr char kNamespace[] = "default";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void RemoveContainer(const testing::ContainerdFixture &containerd, const std::string &id) {
  containerd.Ctr({"task", "rm", "-f", id}, kNamespace, 30);
  containerd.Ctr({"containers", "rm", id}, kNamespace, 30);
}

struct Sample {
  std::vector<double> total, frozen;
};

int Fail(const std::string &what) {
  std::fprintf(stderr, "downtime_bench: %s\n", what.c_str());
  return 1;
}

int Main(const std::string &build, int rounds) {
  testing::BecomeSubreaper();
  ::setenv("PATH", ("/opt/tavik-criu/bin:" + osutil::Getenv("PATH")).c_str(), 1);
  ::unsetenv("TAVIK_CHECKPOINT_PATH");
  auto started = testing::ContainerdFixture::Start();
  if (!started.ok()) return Fail(started.error().message());
  std::unique_ptr<testing::ContainerdFixture> containerd = std::move(*started);
  if (Error err = testing::ImportBusyboxImage(*containerd, kNamespace)) return Fail(err.message());
  std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd->socket() +
                       "\", \"runtime_root\": \"/run/containerd/runc\"}";
  if (Error err = osutil::WriteFile("/etc/tavik-agent.json", config, 0600)) return Fail(err.message());
  bench::Daemon daemon;
  if (Error err = bench::StartDaemon(daemon, build, containerd->dir() + "/tavik.log")) return Fail(err.message());
  const std::string agent = build + "/cmd/tavik-agent/tavik-agent";
  const std::string work = containerd->dir() + "/locations";
  std::filesystem::create_directories(work);

  // The container: started by containerd's runc shim with plain runc, so
  // containerd's path is its own; the daemon runs the agent itself.
  const std::string id = testing::UniqueName("downtime");
  auto run = containerd->CtrOk(
      {"run", "-d", "--null-io", testing::kBusyboxImage, id, "sh", "-c", testing::kCounterLoop}, kNamespace, 120);
  if (!run.ok()) return Fail(run.error().message());
  struct Remover {
    const testing::ContainerdFixture &c;
    std::string id;
    ~Remover() { RemoveContainer(c, id); }
  } remover{*containerd, id};
  const std::string bundle = containerd->dir() + "/state/io.containerd.runtime.v2.task/" + kNamespace + "/" + id;
  testing::WaitCounterAbove(bundle, 5, 20);
  bench::FreezerWatch watch(bench::FreezerStateFile(containerd->TaskPid(id, kNamespace)));
  if (!watch.ok()) std::fprintf(stderr, "no freezer cgroup found: frozen windows not measured\n");

  Sample ours, theirs;
  std::string kept;  // a checkpoint of ours, for the restores
  const int warmup = 1;
  for (int r = 0; r < warmup + rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      // Alternate which goes first, so neither always follows the other.
      const bool our_turn = (turn == 0) == (r % 2 == 0);
      const std::string loc = work + "/r" + std::to_string(r) + (our_turn ? "-tavik" : "-containerd");
      if (watch.ok()) watch.Start();
      auto start = Clock::now();
      std::string failure;
      if (our_turn) {
        auto body = bench::Post("/checkpoint", "container_id=" + id + "&location=" + loc + "&timeout=120");
        if (!body.ok()) {
          failure = body.error().message();
        } else if (body->find("return: <nil>") == std::string::npos) {
          failure = *body;
        }
      } else {
        auto out = containerd->CtrOk(
            {"task", "checkpoint", "--image-path", loc + "/image", "--work-path", loc + "/work", id}, kNamespace, 120);
        if (!out.ok()) failure = out.error().message();
      }
      double total = Ms(Clock::now() - start);
      double frozen = watch.ok() ? watch.Stop() : -1;
      if (!failure.empty()) return Fail((our_turn ? "daemon checkpoint: " : "ctr task checkpoint: ") + failure);
      if (our_turn && kept.empty()) {
        kept = loc;
      } else {
        std::filesystem::remove_all(loc);
      }
      if (r < warmup) continue;
      Sample &s = our_turn ? ours : theirs;
      s.total.push_back(total);
      s.frozen.push_back(frozen);  // kept when missed, so that the rounds stay paired
    }
  }
  std::printf("checkpoint of a running busybox container on containerd, %d alternating rounds (+%d warm-up)\n", rounds,
              warmup);
  std::printf("  %-48s total median %8.1f ms\n", "tavik daemon (HTTP, pause, dump, rootfs diff)",
              bench::Median(ours.total));
  std::printf("  %-48s total median %8.1f ms\n", "ctr task checkpoint (pause, dump, resume)",
              bench::Median(theirs.total));
  std::printf("  tavik / containerd total: %.3fx (median of per-round ratios)\n",
              bench::MedianRatio(ours.total, theirs.total));
  bench::PrintFrozenWindows("tavik", "containerd", ours.frozen, theirs.frozen);

  // Restores: a new container from the checkpoint against a cold start, each
  // timed until `ctr run -d` returns with the task running.
  std::vector<double> restore, cold;
  for (int r = 0; r < warmup + rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool our_turn = (turn == 0) == (r % 2 == 0);
      const std::string copy = testing::UniqueName(our_turn ? "restore" : "cold");
      std::vector<std::string> args{"run", "-d", "--null-io"};
      if (our_turn) args.insert(args.end(), {"--runc-binary", agent, "--env", "TAVIK_SNAPSHOT_IMAGE_PATH=" + kept});
      args.insert(args.end(), {testing::kBusyboxImage, copy, "sh", "-c", testing::kCounterLoop});
      auto start = Clock::now();
      auto out = containerd->CtrOk(args, kNamespace, 120);
      double total = Ms(Clock::now() - start);
      RemoveContainer(*containerd, copy);
      if (!out.ok()) return Fail(out.error().message());
      if (r >= warmup) (our_turn ? restore : cold).push_back(total);
    }
  }
  std::printf("start of a second container of the same image, %d alternating rounds (+%d warm-up)\n", rounds, warmup);
  std::printf("  %-48s median %8.1f ms\n", "ctr run, restore on create from the checkpoint", bench::Median(restore));
  std::printf("  %-48s median %8.1f ms\n", "ctr run, cold start", bench::Median(cold));
  std::printf("  restore / cold start: %.3fx (median of per-round ratios)\n", bench::MedianRatio(restore, cold));
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tavik::bench::RunIsolated(argc, argv, 8, Main); }
