// Servers at real sizes, on one private containerd and the same CRIU, each
// figure against its peer in the same run, in alternating rounds:
//  * checkpoint through the daemon against `ctr task checkpoint` of a
//    program that dirtied N MiB (or wrote into its root file system): the
//    downtime the program saw (the longest gap of its 1 ms ticker) and how
//    long its tasks stood still (its freezer cgroup frozen, or CRIU's own
//    freezing and frozen times when longer: CRIU that stops the tasks
//    itself thaws the cgroup once it holds them), with CRIU's stats beside;
//  * a restore on create (`ctr run` with TAVIK_SNAPSHOT_IMAGE_PATH) against a
//    cold `ctr run` of the same program: until `ctr run` returns, and until
//    the program is ready (cold: its memory built; restored: its memory read
//    back and found intact).
// Usage: servers_bench BUILD_DIR [ROUNDS]; SERVERS_ROWS picks rows (default
// "16,256,1024,fs256": MiB of memory, or fsN: N MiB written into the root
// file system by a 16 MiB program). TAVIK_SOURCE_DIR names the source tree.
// SERVERS_LAZY=1 restores with lazy pages; SERVERS_RESTORE_ONLY=1 takes one
// checkpoint per row and measures only the restores; SERVERS_PODMAN=1 adds
// Podman's checkpoint (`--leave-running`) of the same ticker as a third peer
// for the app downtime (bench/travel/install-podman.sh installs Podman).
// Runs in its own private mount namespace.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/daemon.h"
#include "bench/common/freezer.h"
#include "bench/common/interleave.h"
#include "bench/servers/criu_stats.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/runc_container.h"

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr char kNamespace[] = "default";
constexpr char kImage[] = "localhost/tavik/ticker:latest";
constexpr char kTickerLog[] = "/tmp/ticks.log";
constexpr char kTickerAsk[] = "/tmp/ask";
constexpr double kWaitSeconds = 300;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void RemoveContainer(const testing::ContainerdFixture &containerd, const std::string &id) {
  containerd.Ctr({"task", "rm", "-f", id}, kNamespace, 60);
  containerd.Ctr({"containers", "rm", id}, kNamespace, 60);
}

// The ticker of one running container, seen through /proc/PID/root.
class Ticker {
 public:
  explicit Ticker(pid_t pid) : root_("/proc/" + std::to_string(pid) + "/root") {}

  // The log's length now: later lines come after it.
  std::size_t Offset() const {
    auto log = osutil::ReadFile(root_ + kTickerLog);
    return log.ok() ? log->size() : 0;
  }

  // Waits for a line starting with `word` after `offset`; returns the
  // lines before it.
  Result<std::vector<std::string>> WaitFor(const std::string &word, std::size_t offset) const {
    auto deadline = Clock::now() + std::chrono::duration<double>(kWaitSeconds);
    for (;;) {
      auto log = osutil::ReadFile(root_ + kTickerLog);
      if (log.ok() && log->size() > offset) {
        std::istringstream lines(log->substr(offset));
        std::vector<std::string> before;
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind(word, 0) == 0) {
            if (line.find("bad") != std::string::npos) return Errorf("ticker answered %q", line);
            return before;
          }
          before.push_back(line);
        }
      }
      if (Clock::now() > deadline) return Errorf("no %q from the ticker in %s%s", word, root_, kTickerLog);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Error Ask(const std::string &what) const {
    const std::string tmp = root_ + kTickerAsk + ".tmp";
    if (Error err = osutil::WriteFile(tmp, what, 0644)) return err;
    if (::rename(tmp.c_str(), (root_ + kTickerAsk).c_str()) != 0) return SysError("rename", tmp);
    return {};
  }

  // The longest gap (ms) the ticker logged after `offset`, asked for after
  // the event whose downtime it tells.
  Result<double> LongestGap(std::size_t offset) const {
    if (Error err = Ask("mark")) return err;
    auto lines = WaitFor("mark", offset);
    if (!lines.ok()) return lines.error();
    double longest = 0;
    for (const auto &line : *lines) longest = std::max(longest, std::atof(line.c_str()) / 1000.0);
    return longest;
  }

 private:
  std::string root_;
};

struct Row {
  std::string name;
  int memory_mib = 16, rootfs_mib = 0;
};

struct Side {
  std::vector<double> downtime, frozen, total;
  std::vector<bench::DumpStats> stats;
};

struct Stats {
  std::vector<double> freezing, frozen, memdump, memwrite, pages;
};

Stats Collect(const std::vector<bench::DumpStats> &all) {
  Stats s;
  for (const auto &d : all) {
    s.freezing.push_back(d.freezing_ms);
    s.frozen.push_back(d.frozen_ms);
    s.memdump.push_back(d.memdump_ms);
    s.memwrite.push_back(d.memwrite_ms);
    s.pages.push_back(static_cast<double>(d.pages_written));
  }
  return s;
}

std::string StatsText(const std::vector<bench::DumpStats> &all) {
  if (all.empty()) return "no stats-dump";
  Stats s = Collect(all);
  char buf[200];
  std::snprintf(buf, sizeof buf, "freezing %.1f frozen %.1f memdump %.1f memwrite %.1f ms, pages %.0f",
                bench::Median(s.freezing), bench::Median(s.frozen), bench::Median(s.memdump), bench::Median(s.memwrite),
                bench::Median(s.pages));
  return buf;
}

int Fail(const std::string &what) {
  std::fprintf(stderr, "servers_bench: %s\n", what.c_str());
  return 1;
}

struct Env {
  testing::ContainerdFixture *containerd;
  std::string agent, work;
  int rounds, warmup;
  // SERVERS_PODMAN: Podman's checkpoint as a third peer, through this script
  // (empty: none), with its state in `podman_dir`, from the image in
  // `image_tar`.
  std::string podman_script, podman_dir, image_tar;
};

std::string g_ticker;  // the ticker's path inside the image

std::vector<std::string> TickerArgs(const Row &row) {
  return {g_ticker, std::to_string(row.memory_mib), std::to_string(row.rootfs_mib)};
}

// The same ticker in a Podman container, for as long as this lives.
class PodmanTicker {
 public:
  static Result<std::unique_ptr<PodmanTicker>> Start(const Env &env, const Row &row) {
    std::vector<std::string> args{env.podman_script, "start", env.podman_dir, env.image_tar};
    for (auto &a : TickerArgs(row)) args.push_back(a);
    std::unique_ptr<PodmanTicker> podman(new PodmanTicker(env));
    testing::CommandResult started = testing::RunCommand(args, testing::WithTimeout(300));
    if (started.status != 0) return Errorf("podman-ticker.sh start: status %d: %s", started.status, started.err);
    const pid_t pid = std::atoi(started.out.c_str());
    if (pid <= 0) return Errorf("podman-ticker.sh start printed no PID: %q", started.out);
    podman->ticker_ = std::make_unique<Ticker>(pid);
    if (auto ready = podman->ticker_->WaitFor("ready", 0); !ready.ok()) return ready.error();
    return podman;
  }
  ~PodmanTicker() { testing::RunCommand({env_.podman_script, "stop", env_.podman_dir}, testing::WithTimeout(120)); }
  const Ticker &ticker() const { return *ticker_; }
  std::string Checkpoint() const {
    testing::CommandResult r =
        testing::RunCommand({env_.podman_script, "checkpoint", env_.podman_dir}, testing::WithTimeout(300));
    return r.status == 0 ? "" : Sprintf("status %d: %s", r.status, r.err);
  }

 private:
  explicit PodmanTicker(const Env &env) : env_(env) {}
  const Env &env_;
  std::unique_ptr<Ticker> ticker_;
};

// Checkpoints of one running container, ours and containerd's in turn (and
// Podman's of its own container when `podman` is given); leaves one of ours
// in `kept`.
Error CheckpointRounds(const Env &env, const Row &row, std::string &kept, Side &ours, Side &theirs, Side *podman) {
  const std::string id = testing::UniqueName("servers");
  std::vector<std::string> run{"run", "-d", "--null-io", kImage, id};
  for (auto &a : TickerArgs(row)) run.push_back(a);
  auto started = env.containerd->CtrOk(run, kNamespace, 120);
  if (!started.ok()) return started.error();
  struct Remover {
    const testing::ContainerdFixture &c;
    std::string id;
    ~Remover() { RemoveContainer(c, id); }
  } remover{*env.containerd, id};
  const pid_t pid = env.containerd->TaskPid(id, kNamespace);
  if (pid <= 0) return Errorf("no task pid of %s", id);
  Ticker ticker(pid);
  if (auto ready = ticker.WaitFor("ready", 0); !ready.ok()) return ready.error();
  bench::FreezerWatch watch(bench::FreezerStateFile(pid));
  if (!watch.ok()) std::fprintf(stderr, "no freezer cgroup found: frozen windows not measured\n");

  // SERVERS_RESTORE_ONLY: one checkpoint of ours, for the restore rows.
  const bool restore_only = !osutil::Getenv("SERVERS_RESTORE_ONLY").empty();
  std::unique_ptr<PodmanTicker> podman_ticker;
  if (podman != nullptr && !restore_only) {
    auto started = PodmanTicker::Start(env, row);
    if (!started.ok()) return started.error();
    podman_ticker = std::move(*started);
  }
  const int peers = podman_ticker ? 3 : 2;
  for (int r = 0; r < env.warmup + env.rounds; ++r) {
    for (int turn = 0; turn < peers; ++turn) {
      // Each round starts with the next peer: ours, ctr, Podman.
      const int peer = (turn + r) % peers;
      if (peer == 2) {
        const std::size_t offset = podman_ticker->ticker().Offset();
        auto start = Clock::now();
        const std::string failure = podman_ticker->Checkpoint();
        double total = Ms(Clock::now() - start);
        if (!failure.empty()) return Errorf("podman container checkpoint: %s", failure);
        auto gap = podman_ticker->ticker().LongestGap(offset);
        if (!gap.ok()) return gap.error();
        if (r < env.warmup) continue;
        podman->downtime.push_back(*gap);
        podman->total.push_back(total);
        continue;
      }
      const bool our_turn = peer == 0;
      if (restore_only && (r > 0 || !our_turn)) continue;
      const std::string loc = env.work + "/" + row.name + "-r" + std::to_string(r) + (our_turn ? "-tavik" : "-ctr");
      const std::size_t offset = ticker.Offset();
      if (watch.ok()) watch.Start();
      auto start = Clock::now();
      std::string failure;
      if (our_turn) {
        auto body = bench::Post("/checkpoint", "container_id=" + id + "&location=" + loc + "&timeout=300");
        if (!body.ok()) {
          failure = body.error().message();
        } else if (body->find("return: <nil>") == std::string::npos) {
          failure = *body;
        }
      } else {
        auto out = env.containerd->CtrOk(
            {"task", "checkpoint", "--image-path", loc + "/image", "--work-path", loc + "/work", id}, kNamespace, 300);
        if (!out.ok()) failure = out.error().message();
      }
      double total = Ms(Clock::now() - start);
      double frozen = watch.ok() ? watch.Stop() : -1;
      if (!failure.empty()) return Errorf("%s: %s", our_turn ? "daemon checkpoint" : "ctr task checkpoint", failure);
      auto gap = ticker.LongestGap(offset);
      if (!gap.ok()) return gap.error();
      // CRIU writes its stats into its work directory.
      auto stats = bench::ReadDumpStats(our_turn ? layout::Location(loc).WorkDir() : loc + "/work");
      if (our_turn && kept.empty()) {
        kept = loc;
      } else {
        std::filesystem::remove_all(loc);
      }
      if (r < env.warmup) continue;
      Side &s = our_turn ? ours : theirs;
      s.downtime.push_back(*gap);
      // CRIU that stops the tasks itself thaws their cgroup once it holds
      // them all under ptrace: its own freezing and frozen times then tell
      // how long they stood still.
      if (stats.ok()) frozen = std::max(frozen, stats->freezing_ms + stats->frozen_ms);
      s.frozen.push_back(frozen);
      s.total.push_back(total);
      if (stats.ok()) s.stats.push_back(*stats);
    }
  }
  return {};
}

struct Starts {
  std::vector<double> returned, ready;
  std::vector<bench::RestoreStats> stats;
  std::vector<std::string> steps;  // the agent's own account of each restore
};

// The agent's "restore of ID took ..." line of a restore on create.
std::string RestoreStepsLine(const std::string &id) {
  auto log = osutil::ReadFile(layout::RestoreDir(kNamespace, id) + "/tavik-agent.log");
  if (!log.ok()) return "";
  auto at = log->rfind(" took ");
  if (at == std::string::npos) return "";
  auto end = log->find('\n', at);
  return log->substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// A restore on create from `kept` against a cold start of the same program.
Error RestoreRounds(const Env &env, const Row &row, const std::string &kept, Starts &restore, Starts &cold) {
  for (int r = 0; r < env.warmup + env.rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool our_turn = (turn == 0) == (r % 2 == 0);
      const std::string id = testing::UniqueName(our_turn ? "restore" : "cold");
      std::vector<std::string> args{"run", "-d", "--null-io"};
      if (our_turn) args.insert(args.end(), {"--runc-binary", env.agent, "--env", "TAVIK_SNAPSHOT_IMAGE_PATH=" + kept});
      args.push_back(kImage);
      args.push_back(id);
      for (auto &a : TickerArgs(row)) args.push_back(a);
      struct Remover {
        const testing::ContainerdFixture &c;
        std::string id;
        ~Remover() { RemoveContainer(c, id); }
      } remover{*env.containerd, id};
      auto start = Clock::now();
      auto out = env.containerd->CtrOk(args, kNamespace, 300);
      double returned = Ms(Clock::now() - start);
      if (!out.ok()) return out.error();
      const pid_t pid = env.containerd->TaskPid(id, kNamespace);
      if (pid <= 0) return Errorf("no task pid of %s", id);
      Ticker ticker(pid);
      if (our_turn) {
        const std::size_t offset = ticker.Offset();
        if (Error err = ticker.Ask("check")) return err;
        if (auto checked = ticker.WaitFor("checked", offset); !checked.ok()) return checked.error();
      } else if (auto ready = ticker.WaitFor("ready", 0); !ready.ok()) {
        return ready.error();
      }
      double ready = Ms(Clock::now() - start);
      if (r < env.warmup) continue;
      Starts &s = our_turn ? restore : cold;
      s.returned.push_back(returned);
      s.ready.push_back(ready);
      if (our_turn) {
        auto stats = bench::ReadRestoreStats(layout::RestoreWorkDir(kNamespace, id));
        if (stats.ok()) s.stats.push_back(*stats);
        s.steps.push_back(RestoreStepsLine(id));
      }
    }
  }
  return {};
}

void PrintRow(const Row &row, const Side &ours, const Side &theirs, const Starts &restore, const Starts &cold) {
  bench::PairedWindows frozen = bench::PairRounds(ours.frozen, theirs.frozen);
  std::printf("%-7s | %7.1f %7.1f %6.2fx | %7.1f %7.1f %6.2fx | %7.1f %7.1f %6.2fx | %7.1f %7.1f %6.2fx\n",
              row.name.c_str(), bench::Median(ours.downtime), bench::Median(theirs.downtime),
              bench::MedianRatio(ours.downtime, theirs.downtime), frozen.a.empty() ? 0 : bench::Median(frozen.a),
              frozen.b.empty() ? 0 : bench::Median(frozen.b), bench::MedianRatio(frozen.a, frozen.b),
              bench::Median(restore.returned), bench::Median(cold.returned),
              bench::MedianRatio(restore.returned, cold.returned), bench::Median(restore.ready),
              bench::Median(cold.ready), bench::MedianRatio(restore.ready, cold.ready));
}

void PrintStats(const Row &row, const Side &ours, const Side &theirs, const Side &podman, const Starts &restore) {
  if (!podman.downtime.empty()) {
    std::printf("  %s app downtime against Podman: tavik %.1f podman %.1f ms, %.2fx\n", row.name.c_str(),
                bench::Median(ours.downtime), bench::Median(podman.downtime),
                bench::MedianRatio(ours.downtime, podman.downtime));
  }
  std::printf("  %s CRIU dump, tavik: %s\n", row.name.c_str(), StatsText(ours.stats).c_str());
  std::printf("  %s CRIU dump, ctr:   %s\n", row.name.c_str(), StatsText(theirs.stats).c_str());
  if (restore.stats.empty()) {
    std::printf("  %s CRIU restore: no stats-restore\n", row.name.c_str());
    return;
  }
  std::vector<double> forking, restoring, pages;
  for (const auto &s : restore.stats) {
    forking.push_back(s.forking_ms);
    restoring.push_back(s.restore_ms);
    pages.push_back(static_cast<double>(s.pages_restored));
  }
  std::printf("  %s CRIU restore: forking %.1f restore %.1f ms, pages %.0f\n", row.name.c_str(), bench::Median(forking),
              bench::Median(restoring), bench::Median(pages));
  for (const auto &line : restore.steps) std::printf("  %s agent restore: %s\n", row.name.c_str(), line.c_str());
}

std::vector<Row> ParseRows(const std::string &spec) {
  std::vector<Row> rows;
  std::istringstream items(spec);
  for (std::string item; std::getline(items, item, ',');) {
    if (item.empty()) continue;
    Row row;
    if (item.rfind("fs", 0) == 0) {
      row.rootfs_mib = std::atoi(item.c_str() + 2);
      row.name = item;
    } else {
      row.memory_mib = std::atoi(item.c_str());
      row.name = item + "M";
    }
    rows.push_back(row);
  }
  return rows;
}

// The ticker lands in the image at its path in the build tree, the way the
// image script copies a program in.
std::string TickerPath(const std::string &build) { return build + "/bench/servers/ticker"; }

std::string TickerImageTar(const testing::ContainerdFixture &containerd) {
  return containerd.dir() + "/ticker-image.tar";
}

Error ImportTickerImage(const testing::ContainerdFixture &containerd, const std::string &build) {
  const std::string tar = TickerImageTar(containerd);
  testing::CommandResult made = testing::RunCommand(
      {osutil::Getenv("TAVIK_SOURCE_DIR") + "/tests/support/make-busybox-image.sh", tar, kImage, TickerPath(build)},
      testing::WithTimeout(120));
  if (made.status != 0) return Errorf("make-busybox-image.sh: status %d: %s", made.status, made.err);
  auto out = containerd.CtrOk({"images", "import", "--snapshotter", "overlayfs", tar}, kNamespace, 120);
  if (!out.ok()) return out.error();
  return {};
}

int Main(const std::string &build, int rounds) {
  testing::BecomeSubreaper();
  ::setenv("PATH", ("/opt/tavik-criu/bin:" + osutil::Getenv("PATH")).c_str(), 1);
  ::unsetenv("TAVIK_CHECKPOINT_PATH");
  std::string spec = osutil::Getenv("SERVERS_ROWS");
  std::vector<Row> rows = ParseRows(spec.empty() ? "16,256,1024,fs256" : spec);
  auto started = testing::ContainerdFixture::Start();
  if (!started.ok()) return Fail(started.error().message());
  std::unique_ptr<testing::ContainerdFixture> containerd = std::move(*started);
  g_ticker = TickerPath(build);
  if (Error err = ImportTickerImage(*containerd, build)) return Fail(err.message());
  std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd->socket() +
                       "\", \"runtime_root\": \"/run/containerd/runc\"" +
                       (osutil::Getenv("SERVERS_LAZY").empty() ? "" : ", \"lazy_pages\": \"true\"") + "}";
  if (Error err = osutil::WriteFile("/etc/tavik-agent.json", config, 0600)) return Fail(err.message());
  bench::Daemon daemon;
  if (Error err = bench::StartDaemon(daemon, build, containerd->dir() + "/tavik.log")) return Fail(err.message());
  Env env{containerd.get(),
          build + "/cmd/tavik-agent/tavik-agent",
          containerd->dir() + "/locations",
          rounds,
          1,
          "",
          "",
          ""};
  std::filesystem::create_directories(env.work);
  if (!osutil::Getenv("SERVERS_PODMAN").empty()) {
    if (!osutil::LookPath("podman").ok())
      return Fail("SERVERS_PODMAN: podman is not installed (bench/travel/install-podman.sh)");
    env.podman_script = osutil::Getenv("TAVIK_SOURCE_DIR") + "/bench/servers/podman-ticker.sh";
    env.podman_dir = containerd->dir() + "/podman";
    env.image_tar = TickerImageTar(*containerd);
  }

  std::printf(
      "servers: %d alternating rounds (+%d warm-up) per row; medians in ms; ratio = median of per-round "
      "ratios\n",
      rounds, env.warmup);
  std::printf("%-7s | %-30s | %-30s | %-30s | %-30s\n", "row", "app downtime: tavik ctr ratio",
              "tasks stopped: tavik ctr ratio", "ctr run returns: restore cold", "ready: restore cold ratio");
  for (const Row &row : rows) {
    Side ours, theirs, podman;
    Starts restore, cold;
    std::string kept;
    if (Error err = CheckpointRounds(env, row, kept, ours, theirs, env.podman_script.empty() ? nullptr : &podman))
      return Fail(row.name + ": " + err.message());
    if (Error err = RestoreRounds(env, row, kept, restore, cold)) return Fail(row.name + ": " + err.message());
    std::filesystem::remove_all(kept);
    PrintRow(row, ours, theirs, restore, cold);
    PrintStats(row, ours, theirs, podman, restore);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tavik::bench::RunIsolated(argc, argv, 3, Main); }
