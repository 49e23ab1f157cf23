// Faults in each step of a checkpoint, through the real daemon and agent on
// a private containerd with runc and CRIU 4.2. Wrappers of runc and CRIU
// first on the daemon's PATH delegate to the real programs, but a fault file
// makes one step hang once (the file is consumed), so that the daemon's time
// limit lands in that step: before the pause, in CRIU's dump, in the rootfs
// export (containerd stopped), before the resume. Whatever happened, the
// container runs afterwards, nothing of the agent's group is left, and its
// admission token is free: the next checkpoint of it succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;

constexpr char kSocket[] = "/var/run/tavik/tavik.sock";
constexpr char kNamespace[] = "default";
// A hung step sleeps this long: it outlasts every time limit here and is
// unique enough to find a leftover.
constexpr char kHangSeconds[] = "4343";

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
    // take STEP: true once when the fault file names STEP (and consumes it).
    const std::string take = "take() { [ \"$(cat " + fault_ + " 2>/dev/null)\" = \"$1\" ] && rm -f " + fault_ + "; }\n";
    const std::string hang = "exec sleep " + std::string(kHangSeconds);
    std::string fake_runc = "#!/bin/sh\n" + take + "for a in \"$@\"; do\n  case $a in\n" + "  pause) take pause && " +
                            hang + " ;;\n" + "  resume) take resume && " + hang + " ;;\n" + "  checkpoint)\n" +
                            "    if take export-stop; then " + *runc + " \"$@\"; s=$?; kill -STOP $(cat " + pid_file_ +
                            "); exit $s; fi\n" + "    if take export-kill; then " + *runc +
                            " \"$@\"; s=$?; kill -KILL $(cat " + pid_file_ + "); exit $s; fi ;;\n" +
                            "  esac\ndone\nexec " + *runc + " \"$@\"\n";
    ASSERT_FALSE(osutil::WriteFile(bin_ + "/runc", fake_runc, 0755));
    // runc talks to CRIU in its RPC mode ("swrk"), so the dump is the
    // first CRIU run of a checkpoint after the agent's version query.
    std::string fake_criu = "#!/bin/sh\n[ \"$1\" = --version ] && exec /opt/tavik-criu/bin/criu \"$@\"\n" + take +
                            "take dump && " + hang + "\nexec /opt/tavik-criu/bin/criu \"$@\"\n";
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
    daemon_pid_ = ::fork();
    ASSERT_GE(daemon_pid_, 0);
    if (daemon_pid_ == 0) {
      ::setpgid(0, 0);
      std::FILE *log = std::freopen(daemon_log_.c_str(), "a", stdout);
      if (log != nullptr) ::dup2(::fileno(stdout), 2);
      ::putenv(const_cast<char *>(path.c_str()));
      ::execl(daemon.c_str(), daemon.c_str(), "-disable-checkpoint=false", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!Contains(Request({}, "/", 5).out, "This is tavik.")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "daemon not serving: " << Slurp(daemon_log_);
      std::this_thread::sleep_for(50ms);
    }
  }

  void StopDaemon() {
    if (daemon_pid_ <= 0) return;
    ::kill(daemon_pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(daemon_pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-daemon_pid_, SIGKILL);
    ::waitpid(daemon_pid_, nullptr, WNOHANG);
    daemon_pid_ = -1;
  }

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
        << Slurp(daemon_log_) << Slurp(location + "/tavik-agent.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(location + "/rootfs-diff.tar"));
    EXPECT_EQ(RuncStatus(), "running");
    EXPECT_TRUE(Counting());
  }

  void SetFault(const std::string &step) { ASSERT_FALSE(osutil::WriteFile(fault_, step, 0600)); }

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
  for (const char *step : {"pause", "dump", "export-stop", "resume"}) {
    SCOPED_TRACE(step);
    SetFault(step);
    const std::string location = containerd_->dir() + "/checkpoints/" + step;
    std::string line = Checkpoint(location, kLimit);
    // A hung resume never reaches the time limit: the agent kills it within
    // its own bound and tries again, and the checkpoint stands.
    const std::string want = std::string(step) == "resume" ? "<nil>" : "checkpoint timeout";
    EXPECT_EQ(line, "checkpoint: " + id_ + " into " + location + ", return: " + want + "\n")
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
  std::string line = Checkpoint(location, 60);
  EXPECT_TRUE(line.rfind("checkpoint: " + id_ + " into " + location + ", return: ", 0) == 0) << line;
  EXPECT_FALSE(Contains(line, "<nil>")) << line;
  // Whatever was written stays: the location belongs to the caller.
  EXPECT_TRUE(std::filesystem::exists(location + "/image")) << line;
  EXPECT_FALSE(std::filesystem::is_empty(location));
  ::umount2(small.c_str(), MNT_DETACH);
  ExpectRecovered("full location");
}

}  // namespace
}  // namespace tavik
