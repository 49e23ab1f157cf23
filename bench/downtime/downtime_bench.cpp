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

#include "bench/common/freezer.h"
#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/host_isolation.h"
#include "tests/support/runc_container.h"

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr char kNamespace[] = "default";
constexpr char kSocket[] = "/var/run/tavik/tavik.sock";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// POSTs a form to the daemon and returns the response body.
Result<std::string> Post(const std::string &path, const std::string &form) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", kSocket);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return SysError("connect", kSocket);
  std::string request = "POST " + path +
                        " HTTP/1.1\r\nHost: tavik\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) return SysError("write", kSocket);
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return Errorf("no HTTP response: %q", response);
  return response.substr(body + 4);
}

struct Daemon {
  pid_t pid = -1;
  ~Daemon() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

Error StartDaemon(Daemon &daemon, const std::string &build, const std::string &log) {
  std::string program = build + "/cmd/tavik/tavik";
  std::string path = "PATH=" + build + "/cmd/tavik-agent:" + osutil::Getenv("PATH");
  daemon.pid = ::fork();
  if (daemon.pid < 0) return SysError("fork", program);
  if (daemon.pid == 0) {
    if (std::freopen(log.c_str(), "a", stdout) != nullptr) ::dup2(::fileno(stdout), 2);
    ::putenv(path.data());
    ::execl(program.c_str(), program.c_str(), "-disable-checkpoint=false", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!Post("/", "").ok()) {
    if (Clock::now() > deadline) return Errorf("daemon not serving within 15 s, see %s", log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

pid_t TaskPid(const testing::ContainerdFixture &containerd, const std::string &id) {
  auto out = containerd.CtrOk({"task", "ls"}, kNamespace, 30);
  if (!out.ok()) return 0;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string task;
    long pid = 0;
    fields >> task >> pid;
    if (task == id) return static_cast<pid_t>(pid);
  }
  return 0;
}

void RemoveContainer(const testing::ContainerdFixture &containerd, const std::string &id) {
  containerd.Ctr({"task", "rm", "-f", id}, kNamespace, 30);
  containerd.Ctr({"containers", "rm", id}, kNamespace, 30);
}

struct Sample {
  std::vector<double> total, frozen;
};

double MedianRatio(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return ratios.empty() ? 0 : bench::Median(ratios);
}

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
  Daemon daemon;
  if (Error err = StartDaemon(daemon, build, containerd->dir() + "/tavik.log")) return Fail(err.message());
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
  bench::FreezerWatch watch(bench::FreezerStateFile(TaskPid(*containerd, id)));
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
        auto body = Post("/checkpoint", "container_id=" + id + "&location=" + loc + "&timeout=120");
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
  std::printf("  tavik / containerd total: %.3fx (median of per-round ratios)\n", MedianRatio(ours.total, theirs.total));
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
  std::printf("  restore / cold start: %.3fx (median of per-round ratios)\n", MedianRatio(restore, cold));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUILD_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (Error err = testing::IsolateHostPaths()) return Fail("cannot isolate the host's paths: " + err.message());
  int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
  return Main(argv[1], rounds < 1 ? 1 : rounds);
}
