// Faults in each step of a checkpoint, through the real daemon and agent on
// a private containerd with runc and CRIU 4.2. Wrappers of runc and CRIU
// first on the daemon's PATH delegate to the real programs, but a fault file
// makes one step hang once (the file is consumed), so that the daemon's time
// limit lands in that step: before CRIU stops the container, in CRIU's dump,
// in the rootfs export (containerd stopped), after the dump. Whatever happened, the
// container runs afterwards, nothing of the agent's group is left, and its
// admission token is free: the next checkpoint of it succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/logged_process.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;

constexpr char kSocket[] = "/var/run/tavik/tavik.sock";
constexpr char kNamespace[] = "default";
// A hung step sleeps this long: it outlasts every time limit here, and the
// number is this test process's own, so a leftover is found even when another
// run of the suite hangs its steps on the same machine.
const std::string kHangSeconds = std::to_string(4000000 + ::getpid());

std::string BuildDir() { return osutil::Getenv("TAVIK_BUILD_DIR"); }
std::string AgentPath() { return BuildDir() + "/cmd/tavik-agent/tavik-agent"; }
std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class CheckpointFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::BecomeSubreaper();
    old_path_ = new std::string(osutil::Getenv("PATH"));
    ::setenv("PATH", ("/opt/tavik-criu/bin:" + *old_path_).c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::setenv("PATH", old_path_->c_str(), 1);
    delete old_path_;
  }

  void SetUp() override {
    auto runc = osutil::LookPath("runc");
    ASSERT_TRUE(runc.ok()) << runc.error().message();
    auto started = testing::ContainerdFixture::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    containerd_ = std::move(*started);
    containerd_pid_ = containerd_->pid();
    ASSERT_FALSE(testing::ImportBusyboxImage(*containerd_, kNamespace));
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd_->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\"}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));

    bin_ = containerd_->dir() + "/bin";
    fault_ = containerd_->dir() + "/fault";
    pid_file_ = containerd_->dir() + "/containerd.pid";
    ASSERT_FALSE(osutil::MkdirAll(bin_, 0750));
    ASSERT_FALSE(osutil::WriteFile(pid_file_, std::to_string(containerd_pid_), 0600));
    // take STEP: true once when the fault file's first line names STEP (that
    // line is consumed; the file goes with its last line), so that one file
    // can make several steps of a checkpoint fail in turn.
    const std::string take = "take() { [ \"$(head -n1 " + fault_ + " 2>/dev/null)\" = \"$1\" ] || return 1\n" +
                             "  rest=$(tail -n +2 " + fault_ + ")\n" +
                             "  if [ -n \"$rest\" ]; then printf '%s\\n' \"$rest\" > " + fault_ + ".next && mv " +
                             fault_ + ".next " + fault_ + "; else rm -f " + fault_ + "; fi\n}\n";
    const std::string hang = "exec sleep " + std::string(kHangSeconds);
    // CRIU stops the container itself once runc has started it, and the
    // rootfs export, begun before, writes while CRIU holds it. So the
    // wrapper's checkpoint steps are: "stop" hangs before runc (the container
    // was never stopped), "after-dump" hangs once runc is done (the container
    // runs again). "pause" and "resume" hang runc's own pause and resume,
    // which only the daemon's resume of a record still uses.
    const std::string containerd_pid = "$(cat " + pid_file_ + ")";
    std::string fake_runc = "#!/bin/sh\n" + take + "for a in \"$@\"; do\n  case $a in\n" + "  pause) take pause && " +
                            hang + " ;;\n" + "  resume) take resume && " + hang + " ;;\n" + "  checkpoint)\n" +
                            "    take stop && " + hang + "\n" + "    " + *runc + " \"$@\"; s=$?\n" +
                            "    take after-dump && " + hang + "\n" + "    exit $s ;;\n" + "  esac\ndone\nexec " +
                            *runc + " \"$@\"\n";
    ASSERT_FALSE(osutil::WriteFile(bin_ + "/runc", fake_runc, 0755));
    // The agent asks CRIU for its version before the export begins: there
    // "export-stop" and "export-kill" stop or kill containerd, so that the
    // export meets it. runc talks to CRIU in its RPC mode ("swrk"), so the
    // dump is the first CRIU run of a checkpoint after that query; the record
    // of the CPU comes after the resume and takes no fault.
    std::string fake_criu =
        "#!/bin/sh\n" + take + "case \"$1\" in\n" + "  --version)\n" + "    take export-stop && kill -STOP " +
        containerd_pid + "\n" + "    take export-kill && kill -KILL " + containerd_pid + "\n" +
        "    exec /opt/tavik-criu/bin/criu \"$@\" ;;\n" + "  cpuinfo) exec /opt/tavik-criu/bin/criu \"$@\" ;;\nesac\n" +
        "take dump && " + hang + "\ntake dump-begins\nexec /opt/tavik-criu/bin/criu \"$@\"\n";
    ASSERT_FALSE(osutil::WriteFile(bin_ + "/criu", fake_criu, 0755));
    StartDaemon();

    id_ = testing::UniqueName("fault");
    ids_.push_back(id_);
    auto run = containerd_->CtrOk({"run", "-d", "--null-io", "--runc-binary", AgentPath(), testing::kBusyboxImage, id_,
                                   "sh", "-c", testing::kCounterLoop},
                                  kNamespace, 120);
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_GT(testing::WaitCounterAbove(Bundle(id_), 3, 20), 3) << "the counter did not run";
  }

  void TearDown() override {
    if (containerd_pid_ > 0) ::kill(containerd_pid_, SIGCONT);
    if (containerd_) {
      for (const auto &id : ids_) {
        containerd_->Ctr({"task", "rm", "-f", id}, kNamespace, 30);
        containerd_->Ctr({"containers", "rm", id}, kNamespace, 30);
      }
    }
    StopDaemon();
    if (restarted_ > 0) {
      ::kill(restarted_, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(restarted_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(restarted_, SIGKILL);
      ::waitpid(restarted_, nullptr, 0);
    }
    if (containerd_) (void)containerd_->Stop();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::unlink("/etc/tavik-agent.json");
  }

  void StartDaemon() {
    std::string daemon = BuildDir() + "/cmd/tavik/tavik";
    daemon_log_ = containerd_->dir() + "/tavik.log";
    std::string path = "PATH=" + bin_ + ":/opt/tavik-criu/bin:" + BuildDir() + "/cmd/tavik-agent:" + *old_path_;
    std::vector<std::string> env = osutil::Environ();
    env.push_back(path);
    daemon_pid_ = testing::StartLogged({daemon, "-disable-checkpoint=false"}, env, daemon_log_);
    ASSERT_GE(daemon_pid_, 0);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!Contains(Request({}, "/", 5).out, "This is tavik.")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "daemon not serving: " << Slurp(daemon_log_);
      std::this_thread::sleep_for(50ms);
    }
  }

  void StopDaemon() { testing::StopLogged(daemon_pid_); }

  CommandResult Request(const std::vector<std::string> &fields, const std::string &path, double timeout_s) {
    std::vector<std::string> argv{"curl",          "-sS",  "--max-time", std::to_string(static_cast<int>(timeout_s)),
                                  "--unix-socket", kSocket};
    if (!fields.empty()) argv.insert(argv.end(), {"-X", "POST"});
    for (const auto &f : fields) argv.insert(argv.end(), {"--data-urlencode", f});
    argv.push_back("http://localhost" + path);
    return testing::RunCommand(argv, testing::WithTimeout(timeout_s + 5));
  }

  std::string Checkpoint(const std::string &location, int timeout) {
    CommandResult r = Request({"container_id=" + id_, "location=" + location, "timeout=" + std::to_string(timeout)},
                              "/checkpoint", 180);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string Bundle(const std::string &id) const {
    return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + kNamespace + "/" + id;
  }

  std::string RuncStatus() const {
    CommandResult r = testing::RunCommand(
        {"runc", "--root", "/run/containerd/runc/" + std::string(kNamespace), "state", id_}, testing::WithTimeout(30));
    auto at = r.out.find("\"status\": \"");
    if (at == std::string::npos) return r.err;
    at += 11;
    return r.out.substr(at, r.out.find('"', at) - at);
  }

  // The end of a CRIU log, where its error is.
  static std::string TailOf(const std::string &path) {
    const std::string all = Slurp(path);
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  bool Counting() const {
    long now = testing::ReadCounter(Bundle(id_));
    return now > 0 && testing::WaitCounterAbove(Bundle(id_), now, 2.0) > now;
  }

  // The container runs, nothing of the agent's group is left, and the next
  // checkpoint of the container is admitted and succeeds.
  void ExpectRecovered(const std::string &what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(RuncStatus(), "running");
    EXPECT_TRUE(Counting()) << "the container was left frozen";
    EXPECT_EQ(testing::CountLiveProcesses({"sleep", kHangSeconds}), 0);
    const std::string location = containerd_->dir() + "/checkpoints/after-" + std::to_string(++round_);
    std::string line = Checkpoint(location, 120);
    EXPECT_EQ(line, "checkpoint: " + id_ + " into " + location + ", return: <nil>\n")
        << Slurp(daemon_log_) << Slurp(location + "/tavik-agent.log") << TailOf(layout::Location(location).DumpLog());
    EXPECT_TRUE(std::filesystem::is_regular_file(location + "/rootfs-diff.tar"));
    EXPECT_EQ(RuncStatus(), "running");
    EXPECT_TRUE(Counting());
  }

  void SetFault(const std::string &step) { ASSERT_FALSE(osutil::WriteFile(fault_, step, 0600)); }

  // Waits (polling) for `done`; false when it did not happen within
  // `limit`, which only ends a test that would otherwise hang.
  static bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool StepTaken(const std::string &step) const {
    std::string first = Slurp(fault_);
    return first.substr(0, first.find('\n')) != step;
  }

  // The live processes on this machine whose command line matches.
  static std::vector<pid_t> LiveProcesses(const std::function<bool(const std::vector<std::string> &)> &match) {
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string raw = Slurp(entry.path().string() + "/cmdline");
      std::vector<std::string> argv;
      for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        argv.push_back(raw.substr(at, end - at));
        at = end + 1;
      }
      const pid_t pid = std::stoi(name);
      if (!argv.empty() && match(argv) && testing::ProcessAlive(pid)) found.push_back(pid);
    }
    return found;
  }

  static bool Has(const std::vector<std::string> &argv, const std::string &word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  }

  static pid_t ParentOf(pid_t pid) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
  static bool Descends(pid_t pid, pid_t ancestor) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = ParentOf(pid)) {
      if (pid == ancestor) return true;
    }
    return false;
  }

  // The agent checkpointing this test's container: its command line holds
  // "checkpoint" and the container's unique id.
  pid_t Agent() const {
    auto agents = LiveProcesses([&](const std::vector<std::string> &argv) {
      return osutil::BaseName(argv[0]).rfind("tavik-agent", 0) == 0 && Has(argv, "checkpoint") && Has(argv, id_);
    });
    return agents.size() == 1 ? agents[0] : -1;
  }

  // What a checkpoint of this container left running: its agent, runc's
  // checkpoint, CRIU below this test, a hung step.
  std::vector<pid_t> JobLeftovers() const {
    const pid_t self = ::getpid();
    std::vector<pid_t> left =
        LiveProcesses([&](const std::vector<std::string> &argv) { return Has(argv, "checkpoint") && Has(argv, id_); });
    for (pid_t pid : LiveProcesses([](const std::vector<std::string> &argv) {
           return IsCriu(argv) || (argv.size() == 2 && argv[0] == "sleep" && argv[1] == kHangSeconds);
         })) {
      if (Descends(pid, self)) left.push_back(pid);
    }
    return left;
  }

  // CRIU itself, not a script in front of it (the private build runs it
  // through its dynamic loader, so its name is not the program's).
  static bool IsCriu(const std::vector<std::string> &argv) {
    return osutil::BaseName(argv[0]) != "sh" && Has(argv, "swrk") &&
           std::any_of(argv.begin(), argv.end(), [](const std::string &a) { return osutil::BaseName(a) == "criu"; });
  }

  // CRIU started below the agent `agent`.
  pid_t CriuOf(pid_t agent) const {
    for (pid_t pid : LiveProcesses(IsCriu)) {
      if (Descends(pid, agent)) return pid;
    }
    return -1;
  }

  // The mounts of the export (both trees) seen by any thread of `pid`.
  static int ExportMounts(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::istringstream lines(Slurp(task.path().string() + "/mountinfo"));
      int here = 0;
      for (std::string line; std::getline(lines, line);) here += Contains(line, "/containerd-mount");
      n = std::max(n, here);
    }
    return n;
  }

  void WriteAgentConfig(const std::string &frozen_deadline) {
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd_->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\"" +
                         (frozen_deadline.empty() ? "" : ", \"frozen_deadline\": \"" + frozen_deadline + "\"") + "}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));
  }

  CommandResult Exec(const std::string &script) {
    return containerd_->Ctr({"task", "exec", "--exec-id", testing::UniqueName("x"), id_, "sh", "-c", script},
                            kNamespace, 120);
  }

  static std::string *old_path_;
  std::string bin_, fault_, pid_file_, daemon_log_, id_;
  pid_t daemon_pid_ = -1, containerd_pid_ = -1, restarted_ = -1;
  int round_ = 0;
  std::vector<std::string> ids_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

std::string *CheckpointFaultsTest::old_path_ = nullptr;

TEST_F(CheckpointFaultsTest, AgentKilledInEachStepByTheTimeLimit) {
  // The time limit is far above what the steps before the hung one take.
  const int kLimit = 10;
  for (const char *step : {"stop", "dump", "export-stop", "after-dump"}) {
    SCOPED_TRACE(step);
    SetFault(step);
    const std::string location = containerd_->dir() + "/checkpoints/" + step;
    std::string line = Checkpoint(location, kLimit);
    EXPECT_EQ(line, "checkpoint: " + id_ + " into " + location + ", return: checkpoint timeout\n")
        << Slurp(daemon_log_) << Slurp(location + "/tavik-agent.log");
    EXPECT_FALSE(std::filesystem::exists(fault_)) << "the step was never reached";
    // A stopped containerd is started again before anything else needs it.
    ::kill(containerd_pid_, SIGCONT);
    ExpectRecovered(step);
  }
}

TEST_F(CheckpointFaultsTest, ContainerdGoneDuringTheExport) {
  SetFault("export-kill");
  const std::string location = containerd_->dir() + "/checkpoints/containerd-gone";
  std::string line = Checkpoint(location, 60);
  EXPECT_TRUE(line.rfind("checkpoint: " + id_ + " into " + location + ", return: ", 0) == 0) << line;
  EXPECT_FALSE(Contains(line, "<nil>")) << line;
  EXPECT_FALSE(Contains(line, "timeout")) << line << Slurp(location + "/tavik-agent.log");
  EXPECT_EQ(RuncStatus(), "running");
  EXPECT_TRUE(Counting());

  // containerd comes back with the same configuration and state.
  ::waitpid(containerd_pid_, nullptr, 0);
  restarted_ = ::fork();
  ASSERT_GE(restarted_, 0);
  if (restarted_ == 0) {
    ::setpgid(0, 0);
    std::FILE *log = std::freopen((containerd_->dir() + "/containerd.log").c_str(), "a", stdout);
    if (log != nullptr) ::dup2(::fileno(stdout), 2);
    ::execlp("containerd", "containerd", "--config", (containerd_->dir() + "/config.toml").c_str(),
             static_cast<char *>(nullptr));
    ::_exit(127);
  }
  containerd_pid_ = restarted_;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (containerd_->Ctr({"version"}, kNamespace, 5).status != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "containerd did not come back";
    std::this_thread::sleep_for(100ms);
  }
  ExpectRecovered("containerd restarted");
}

TEST_F(CheckpointFaultsTest, FullLocationFailsKeepsPartialFilesAndResumes) {
  const std::string small = containerd_->dir() + "/small";
  ASSERT_FALSE(osutil::MkdirAll(small, 0750));
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0);
  const std::string location = small + "/full";
  // More than the location holds, whatever the size of the counter's image.
  ASSERT_EQ(Exec("dd if=/dev/urandom of=/fill bs=1K count=1024 2>/dev/null").status, 0);
  std::string line = Checkpoint(location, 60);
  EXPECT_TRUE(line.rfind("checkpoint: " + id_ + " into " + location + ", return: ", 0) == 0) << line;
  EXPECT_FALSE(Contains(line, "<nil>")) << line;
  // Whatever was written stays: the location belongs to the caller.
  EXPECT_TRUE(std::filesystem::exists(location + "/image")) << line;
  EXPECT_FALSE(std::filesystem::is_empty(location));
  ::umount2(small.c_str(), MNT_DETACH);
  ExpectRecovered("full location");
}

// One row per fault: the fault is injected while the checkpoint request is
// in flight, on an event (a step of a wrapper taken, CRIU appearing, the
// export's mounts made), never after a guessed delay. After every row the
// container runs and counts again within a bound, no pause record, process
// or mount of the job is left, and the next checkpoint succeeds.
TEST_F(CheckpointFaultsTest, EveryFaultOfTheTable) {
  enum class Answer { kNil, kError, kTimeout, kNone };
  struct Row {
    std::string name;
    std::string fault;  // the fault file's steps, one a line
    int timeout;        // the request's time limit; -1: none given
    Answer answer;
    std::function<void()> inject;  // runs while the request is in flight
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point fault_at;
  auto kill_agent = [&](int sig, std::chrono::milliseconds after_criu) {
    pid_t agent = -1, criu = -1;
    ASSERT_TRUE(WaitFor([&] { return (agent = Agent()) > 0 && (criu = CriuOf(agent)) > 0; })) << "no dump";
    std::this_thread::sleep_for(after_criu);
    fault_at = Clock::now();
    ASSERT_EQ(::kill(agent, sig), 0);
  };
  auto kill_agent_at_step = [&](const std::string &step, int sig) {
    ASSERT_TRUE(WaitFor([&] { return StepTaken(step); })) << step << " never reached";
    pid_t agent = Agent();
    ASSERT_GT(agent, 1);
    fault_at = Clock::now();
    ASSERT_EQ(::kill(agent, sig), 0);
  };
  auto step_reached = [&](const std::string &step) {
    ASSERT_TRUE(WaitFor([&] { return StepTaken(step); })) << step << " never reached";
    fault_at = Clock::now();
  };
  const std::string small = containerd_->dir() + "/small";

  std::vector<Row> rows = {
      {"agent SIGKILL 30 ms into the dump", "dump-begins", 60, Answer::kError, [&] { kill_agent(SIGKILL, 30ms); }},
      {"agent SIGKILL 100 ms into the dump", "dump-begins", 60, Answer::kError, [&] { kill_agent(SIGKILL, 100ms); }},
      {"agent SIGKILL as the export starts", "", 60, Answer::kError,
       [&] {
         pid_t agent = -1;
         ASSERT_TRUE(WaitFor([&] { return (agent = Agent()) > 0 && ExportMounts(agent) >= 1; }))
             << "the export never started";
         fault_at = Clock::now();
         ASSERT_EQ(::kill(agent, SIGKILL), 0);
       }},
      {"agent SIGTERM in the dump", "dump-begins", 60, Answer::kError, [&] { kill_agent(SIGTERM, 0ms); }},
      {"daemon killed, the job's group SIGTERM, daemon started again", "dump", 60, Answer::kNone,
       [&] {
         ASSERT_TRUE(WaitFor([&] { return StepTaken("dump"); }));
         const pid_t agent = Agent();
         ASSERT_GT(agent, 1);
         const pid_t group = ::getpgid(agent);
         // The agent leads a group of its own, which is neither this test's
         // nor the daemon's.
         ASSERT_EQ(group, agent);
         fault_at = Clock::now();
         ASSERT_EQ(::kill(daemon_pid_, SIGKILL), 0);
         ASSERT_EQ(::kill(-group, SIGTERM), 0);
         ::waitpid(daemon_pid_, nullptr, 0);
         daemon_pid_ = -1;
       }},
      {"containerd stopped in the export, no time limit", "export-stop", -1, Answer::kError,
       [&] { step_reached("export-stop"); }},
      // CRIU hangs with the container frozen (the test freezes it the way
      // CRIU's freezer would, with the real runc): the daemon's resume
      // through the record meets a hung runc resume, kills it and tries
      // again.
      {"runc resume hangs after the daemon's time limit", "dump\nresume", 10, Answer::kTimeout,
       [&] {
         step_reached("dump");
         CommandResult paused =
             testing::RunCommand({"runc", "--root", "/run/containerd/runc/" + std::string(kNamespace), "pause", id_},
                                 testing::WithTimeout(30));
         ASSERT_EQ(paused.status, 0) << paused.err;
       }},
      {"a 4 GiB sparse file", "", 60, Answer::kNil, [&] { fault_at = Clock::now(); }},
      {"timeout=0", "", 0, Answer::kNil, [&] { fault_at = Clock::now(); }},
      {"agent SIGKILL with both trees of the export mounted", "", 60, Answer::kError,
       [&] {
         pid_t agent = -1;
         ASSERT_TRUE(WaitFor([&] { return (agent = Agent()) > 0 && ExportMounts(agent) >= 2; }))
             << "the export's mounts never showed";
         fault_at = Clock::now();
         ASSERT_EQ(::kill(agent, SIGKILL), 0);
       }},
      {"agent SIGKILL before the dump stops the container", "stop", 60, Answer::kError,
       [&] { kill_agent_at_step("stop", SIGKILL); }},
      {"agent SIGKILL just after the dump", "after-dump", 60, Answer::kError,
       [&] { kill_agent_at_step("after-dump", SIGKILL); }},
      {"CRIU SIGKILL in the dump", "dump-begins", 60, Answer::kError,
       [&] {
         pid_t agent = -1, criu = -1;
         ASSERT_TRUE(WaitFor([&] { return (agent = Agent()) > 0 && (criu = CriuOf(agent)) > 0; })) << "no dump";
         fault_at = Clock::now();
         ASSERT_EQ(::kill(criu, SIGKILL), 0);
       }},
      {"ENOSPC in the location", "", 60, Answer::kError, [&] { fault_at = Clock::now(); }},
  };

  // Running again within this bound: the agent's frozen window (60 s by
  // default) plus the bounded resumes.
  const auto kBound = 120s;
  std::printf("bound for running again after each fault: %llds\n", static_cast<long long>(kBound.count()));
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string location = containerd_->dir() + "/checkpoints/row-" + std::to_string(++round_);
    if (row.name == "a 4 GiB sparse file") {
      ASSERT_EQ(Exec("truncate -s 4G /sparse").status, 0);
    } else if (row.name == "containerd stopped in the export, no time limit") {
      WriteAgentConfig("5");
    } else if (row.name == "agent SIGKILL with both trees of the export mounted") {
      // Enough data that the walk takes longer than finding its mounts.
      ASSERT_EQ(Exec("dd if=/dev/urandom of=/big bs=1M count=64 2>/dev/null").status, 0);
    } else if (row.name == "ENOSPC in the location") {
      // The image of a small counter can fit the 256 KiB on its own: a
      // diff four times that size fills the location for certain.
      ASSERT_EQ(Exec("dd if=/dev/urandom of=/fill bs=1K count=1024 2>/dev/null").status, 0);
      ASSERT_FALSE(osutil::MkdirAll(small, 0750));
      ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0);
      location = small + "/full";
    }
    if (!row.fault.empty()) SetFault(row.fault);

    std::vector<std::string> fields{"container_id=" + id_, "location=" + location};
    if (row.timeout >= 0) fields.push_back("timeout=" + std::to_string(row.timeout));
    fault_at = Clock::now();
    auto request = std::async(std::launch::async, [&] { return Request(fields, "/checkpoint", 180); });
    row.inject();
    CommandResult answer = request.get();
    const std::string prefix = "checkpoint: " + id_ + " into " + location + ", return: ";
    const std::string context = answer.out + answer.err + Slurp(daemon_log_) + Slurp(location + "/tavik-agent.log");
    switch (row.answer) {
      case Answer::kNil:
        EXPECT_EQ(answer.out, prefix + "<nil>\n") << context;
        break;
      case Answer::kTimeout:
        EXPECT_EQ(answer.out.rfind(prefix + "checkpoint timeout", 0), 0u) << context;
        break;
      case Answer::kError:
        EXPECT_EQ(answer.out.rfind(prefix, 0), 0u) << context;
        EXPECT_FALSE(Contains(answer.out, "<nil>")) << context;
        break;
      case Answer::kNone:
        break;
    }
    EXPECT_FALSE(std::filesystem::exists(fault_)) << "the fault's steps were not all reached";

    // What the row leaves for the operator to undo.
    ::kill(containerd_pid_, SIGCONT);
    if (daemon_pid_ < 0) StartDaemon();
    if (row.timeout == 0) {
      // The answer comes at once; the agent goes on with the token.
      EXPECT_TRUE(WaitFor(
          [&] { return Contains(Slurp(daemon_log_), "detached checkpoint " + id_ + " into " + location); }, 120s))
          << "the detached agent never ended";
      EXPECT_TRUE(std::filesystem::is_regular_file(location + "/rootfs-diff.tar")) << context;
    }
    if (row.name == "a 4 GiB sparse file") {
      struct stat st {};
      ASSERT_EQ(::stat((location + "/rootfs-diff.tar").c_str(), &st), 0) << context;
      std::printf("4 GiB sparse file: rootfs-diff.tar of %lld bytes, %lld allocated\n",
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512);
      EXPECT_LT(st.st_size, 16 << 20);
    }

    const long before = testing::ReadCounter(Bundle(id_));
    EXPECT_GT(testing::WaitCounterAbove(Bundle(id_), before, kBound.count()), before) << "not counting again";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fault_at);
    std::printf("%-62s running again %lld ms after the fault\n", row.name.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_LT(took, kBound);

    // The container may count again a moment before whoever resumed it has
    // removed its record: wait for the removal, a record left is the fault.
    EXPECT_TRUE(WaitFor(
        [&] { return !std::filesystem::exists(layout::kPausedDir) || std::filesystem::is_empty(layout::kPausedDir); },
        30s))
        << "a pause record is left";
    std::vector<pid_t> left;
    EXPECT_TRUE(WaitFor([&] { return (left = JobLeftovers()).empty(); }, 30s))
        << left.size() << " process(es) of the job left, the first " << left[0];
    EXPECT_FALSE(Contains(Slurp("/proc/self/mountinfo"), "/containerd-mount")) << "a mount of the export is left";

    if (row.name == "containerd stopped in the export, no time limit") WriteAgentConfig("");
    if (row.name == "agent SIGKILL with both trees of the export mounted") {
      EXPECT_EQ(Exec("rm -f /big").status, 0);
    }
    if (row.name == "ENOSPC in the location") ::umount2(small.c_str(), MNT_DETACH);
    ExpectRecovered(row.name);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tavik
