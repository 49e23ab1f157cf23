// The whole system on a private containerd: containerd's runc shim runs the
// agent in runc's place, CRIU 4.2 comes first on PATH, and the daemon serves
// checkpoint requests on /var/run/tavik/tavik.sock. A busybox counter that
// also changes its root file system is checkpointed through the daemon and
// restored into a second container of the same image, while the first one
// keeps running. Runs in a private mount namespace: /run/containerd, /etc,
// /var/log, /var/lib and /var/run/tavik are the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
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
// The agent finds a container's runc state below <root>/default when no
// "--root" is given, as on a daemon request: the containers live there.
constexpr char kNamespace[] = "default";
// Changes to the image's files beside the counter: a new file, an appended
// one and a deleted one, so the restore must bring back all three kinds.
const std::string kScript = std::string(
                                "echo e2e-note > /root/note; echo 'e2e:x:7:7::/:/bin/sh' >> /etc/passwd; "
                                "rm /etc/group; ") +
                            testing::kCounterLoop;
// A checkpoint that the fake runc holds up sleeps this long: long enough to
// outlast the daemon's time limit, and unique enough to find a leftover.
constexpr char kHangSeconds[] = "4242";

std::string BuildDir() { return osutil::Getenv("TAVIK_BUILD_DIR"); }
std::string AgentPath() { return BuildDir() + "/cmd/tavik-agent/tavik-agent"; }

// The file's content, empty when it cannot be read.
std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What can be seen of /etc, /var and /tmp, outside the given places: each
// entry's type and mode, and for files also size and modification time.
// The directories' own times are left out: a temporary directory made and
// removed again leaves nothing behind but a new time on its parent.
std::map<std::string, std::string> HostSnapshot(const std::vector<std::string> &skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  auto skipped = [&](const std::string &path) {
    for (const auto &s : skip) {
      if (path == s || path.rfind(s + "/", 0) == 0) return true;
    }
    return false;
  };
  for (const char *top : {"/etc", "/var", "/tmp"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end; it != end;
         it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path();
      if (skipped(path)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      std::string what = Sprintf("%o", static_cast<unsigned>(st.st_mode));
      if (!S_ISDIR(st.st_mode)) {
        what += Sprintf(" %d %d.%d", static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                        static_cast<long long>(st.st_mtim.tv_nsec));
      }
      entries[path] = what;
    }
  }
  return entries;
}

// The differences between two snapshots, one line each.
std::string Changes(const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &after) {
  std::string out;
  for (const auto &[path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "removed " + path + "\n";
    } else if (it->second != what) {
      out += "changed " + path + " (" + what + " -> " + it->second + ")\n";
    }
  }
  for (const auto &[path, what] : after) {
    if (!before.count(path)) out += "created " + path + "\n";
  }
  return out;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    old_path_ = osutil::Getenv("PATH");
    auto runc = osutil::LookPath("runc");
    ASSERT_TRUE(runc.ok()) << runc.error().message();
    // containerd, its shims, runc and CRIU all inherit this PATH.
    ::setenv("PATH", ("/opt/tavik-criu/bin:" + old_path_).c_str(), 1);
    auto started = testing::ContainerdFixture::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    containerd_ = std::move(*started);
    ASSERT_FALSE(testing::ImportBusyboxImage(*containerd_, kNamespace));

    // The agent's engine socket is the private containerd's.
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + containerd_->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\"}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));

    // The daemon's PATH: a runc that can be told to hang in a checkpoint
    // (a failure the real one cannot be made to show), then CRIU, then the
    // agent. The hang file is consumed by the checkpoint that hangs, so a
    // test can tell that the hang was reached.
    bin_ = containerd_->dir() + "/bin";
    hang_file_ = containerd_->dir() + "/hang-checkpoint";
    ASSERT_FALSE(osutil::MkdirAll(bin_, 0750));
    std::string fake_runc = "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = checkpoint ] && rm " + hang_file_ +
                            " 2>/dev/null; then exec sleep " + kHangSeconds + "; fi\ndone\nexec " + *runc + " \"$@\"\n";
    ASSERT_FALSE(osutil::WriteFile(bin_ + "/runc", fake_runc, 0755));
    StartDaemon("PATH=" + bin_ + ":/opt/tavik-criu/bin:" + BuildDir() + "/cmd/tavik-agent:" + old_path_);
  }

  void TearDown() override {
    if (containerd_) {
      for (const auto &id : ids_) {
        containerd_->Ctr({"task", "rm", "-f", id}, kNamespace, 30);
        containerd_->Ctr({"containers", "rm", id}, kNamespace, 30);
      }
    }
    StopDaemon();
    if (containerd_) (void)containerd_->Stop();
    // Shims and their children came to this process when their parents
    // exited: reap them.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::unlink("/etc/tavik-agent.json");
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void StartDaemon(const std::string &path_entry) {
    std::string daemon = BuildDir() + "/cmd/tavik/tavik";
    daemon_log_ = containerd_->dir() + "/tavik.log";
    daemon_pid_ = ::fork();
    ASSERT_GE(daemon_pid_, 0);
    if (daemon_pid_ == 0) {
      ::setpgid(0, 0);
      std::FILE *log = std::freopen(daemon_log_.c_str(), "a", stdout);
      if (log != nullptr) ::dup2(::fileno(stdout), 2);
      ::putenv(const_cast<char *>(path_entry.c_str()));
      ::execl(daemon.c_str(), daemon.c_str(), "-disable-checkpoint=false", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!Contains(Request("GET", "/", {}).out, "This is tavik.")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "daemon not serving: " << DaemonLog();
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

  std::string DaemonLog() const { return Slurp(daemon_log_); }

  // One request on the daemon's socket, as an operator would make it.
  CommandResult Request(const std::string &method, const std::string &path, const std::vector<std::string> &fields,
                        double timeout_s = 10) {
    std::vector<std::string> argv{"curl",          "-sS",   "--max-time", std::to_string(static_cast<int>(timeout_s)),
                                  "--unix-socket", kSocket, "-X",         method};
    for (const auto &f : fields) argv.insert(argv.end(), {"--data-urlencode", f});
    argv.push_back("http://localhost" + path);
    return testing::RunCommand(argv, testing::WithTimeout(timeout_s + 5));
  }

  std::string Checkpoint(const std::string &id, const std::string &location, int timeout) {
    CommandResult r =
        Request("POST", "/checkpoint",
                {"container_id=" + id, "location=" + location, "timeout=" + std::to_string(timeout)}, 180);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // `ctr run` of the busybox image with the agent as the shim's runc.
  Result<std::string> Run(const std::string &id, const std::vector<std::string> &env) {
    return RunImage(testing::kBusyboxImage, id, env, kScript);
  }

  Result<std::string> RunImage(const std::string &image, const std::string &id, const std::vector<std::string> &env,
                               const std::string &script, const std::vector<std::string> &options = {}) {
    ids_.push_back(id);
    std::vector<std::string> args{"run", "-d", "--null-io", "--runc-binary", AgentPath()};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto &e : env) args.insert(args.end(), {"--env", e});
    args.insert(args.end(), {image, id, "sh", "-c", script});
    return containerd_->CtrOk(args, kNamespace, 120);
  }

  // A command in the running container, as an operator would run it.
  std::string Exec(const std::string &id, const std::vector<std::string> &command) {
    std::vector<std::string> args{"task", "exec", "--exec-id", testing::UniqueName("exec"), id};
    args.insert(args.end(), command.begin(), command.end());
    auto out = containerd_->CtrOk(args, kNamespace, 60);
    return out.ok() ? *out : out.error().message();
  }

  std::string Bundle(const std::string &id) const {
    return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + kNamespace + "/" + id;
  }
  std::string Rootfs(const std::string &id) const { return Bundle(id) + "/rootfs"; }

  // STATUS of the task as `ctr task ls` shows it: RUNNING, PAUSED, ...
  std::string TaskStatus(const std::string &id) const { return containerd_->TaskStatus(id, kNamespace); }

  // The counter goes on: it passes its current value within a second.
  bool Counting(const std::string &id) const {
    long now = testing::ReadCounter(Bundle(id));
    return now > 0 && testing::WaitCounterAbove(Bundle(id), now, 2.0) > now;
  }

  std::string old_path_, bin_, hang_file_, daemon_log_;
  pid_t daemon_pid_ = -1;
  std::vector<std::string> ids_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

TEST_F(EndToEndTest, CheckpointThroughDaemonRestoresIntoSecondContainer) {
  // Nothing outside the places the programs own may change: the agent's log
  // files, the daemon's work directory (/var/run lies in /run, not walked),
  // and this test's own directory with containerd's state and the
  // checkpoint location.
  const std::vector<std::string> owned = {"/var/log/tavik-agent.log", "/var/log/tavik-agent.log.1", "/var/lib/tavik",
                                          containerd_->dir()};
  const auto host_before = HostSnapshot(owned);
  const std::string id = testing::UniqueName("e2e-orig");
  auto run = Run(id, {});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(id), 20, 20), 20) << "the counter did not run";

  const std::string location = containerd_->dir() + "/checkpoints/" + id;
  std::string line = Checkpoint(id, location, 120);
  auto agent_log = osutil::ReadFile(location + "/tavik-agent.log");
  ASSERT_EQ(line, "checkpoint: " + id + " into " + location + ", return: <nil>\n")
      << DaemonLog() << (agent_log.ok() ? *agent_log : "");
  EXPECT_EQ(TaskStatus(id), "RUNNING");
  EXPECT_TRUE(Counting(id)) << "the original stopped counting after its checkpoint";

  // The location: CRIU's images, the container id, the changeset and its
  // digest.
  EXPECT_TRUE(std::filesystem::is_regular_file(location + "/image/inventory.img"));
  EXPECT_EQ(Slurp(location + "/container.id"), id);
  auto digest = osutil::ReadFile(location + "/rootfs-diff.digest");
  ASSERT_TRUE(digest.ok());
  CommandResult sum = testing::RunCommand({"sha256sum", location + "/rootfs-diff.tar"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(*digest, "sha256:" + sum.out.substr(0, 64));
  CommandResult listing = testing::RunCommand({"tar", "-tf", location + "/rootfs-diff.tar"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const char *entry : {"root/note", "etc/passwd", "etc/.wh.group", "count"}) {
    EXPECT_TRUE(Contains(listing.out, entry)) << entry << " missing from\n" << listing.out;
  }
  // The counter value frozen into the checkpoint.
  CommandResult saved = testing::RunCommand({"tar", "-xOf", location + "/rootfs-diff.tar", "count"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const long saved_count = std::atol(saved.out.c_str());
  ASSERT_GT(saved_count, 20);

  // A second container of the same image, its environment naming the
  // checkpoint.
  const std::string copy = testing::UniqueName("e2e-copy");
  run = Run(copy, {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location});
  auto restore_log =
      osutil::ReadFile("/var/run/tavik/restore/" + std::string(kNamespace) + "_" + copy + "/tavik-agent.log");
  ASSERT_TRUE(run.ok()) << run.error().message() << (restore_log.ok() ? *restore_log : "");
  EXPECT_EQ(TaskStatus(copy), "RUNNING");
  // A process started afresh would count from 1 and take seconds to reach
  // the saved value; the restored one goes on from it.
  long first = testing::ReadCounter(Bundle(copy));
  EXPECT_GE(first, saved_count);
  EXPECT_GT(testing::WaitCounterAbove(Bundle(copy), first, 2.0), first);
  EXPECT_EQ(Slurp(Rootfs(copy) + "/root/note"), "e2e-note\n");
  EXPECT_TRUE(Contains(Slurp(Rootfs(copy) + "/etc/passwd"), "e2e:x:7:7::/:/bin/sh"));
  EXPECT_FALSE(std::filesystem::exists(Rootfs(copy) + "/etc/group"));

  // The original is untouched by its copy.
  EXPECT_EQ(TaskStatus(id), "RUNNING");
  EXPECT_TRUE(Counting(id));
  EXPECT_GT(testing::ReadCounter(Bundle(id)), saved_count);

  EXPECT_EQ(Changes(host_before, HostSnapshot(owned)), "") << "changed outside the places the programs own";
}

TEST_F(EndToEndTest, TimedOutCheckpointResumesContainerAndFreesItsToken) {
  const std::string id = testing::UniqueName("e2e-slow");
  auto run = Run(id, {});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(id), 5, 20), 5) << "the counter did not run";

  // runc's dump hangs: the agent has paused the container and waits.
  ASSERT_FALSE(osutil::WriteFile(hang_file_, "", 0600));
  const std::string stuck = containerd_->dir() + "/checkpoints/stuck";
  // The time limit is far above what pause and state take on a loaded
  // machine, so that the hung dump is what it cuts short.
  std::string line = Checkpoint(id, stuck, 10);
  EXPECT_EQ(line, "checkpoint: " + id + " into " + stuck + ", return: checkpoint timeout\n") << DaemonLog();
  // Without this the test passes on a machine too slow to reach the dump
  // within the time limit, having tested nothing.
  EXPECT_FALSE(std::filesystem::exists(hang_file_)) << "runc's checkpoint was never reached";
  EXPECT_EQ(TaskStatus(id), "RUNNING");
  EXPECT_TRUE(Counting(id)) << "the container was left frozen";
  // The agent's whole group went down with it, the hung dump included.
  EXPECT_EQ(testing::CountLiveProcesses({"sleep", kHangSeconds}), 0);

  // The id is free again at once, and a checkpoint into a new location works.
  const std::string location = containerd_->dir() + "/checkpoints/again";
  line = Checkpoint(id, location, 120);
  auto agent_log = osutil::ReadFile(location + "/tavik-agent.log");
  EXPECT_EQ(line, "checkpoint: " + id + " into " + location + ", return: <nil>\n")
      << DaemonLog() << (agent_log.ok() ? *agent_log : "");
  EXPECT_TRUE(std::filesystem::is_regular_file(location + "/rootfs-diff.tar"));
  EXPECT_TRUE(std::filesystem::is_regular_file(location + "/image/inventory.img"));
  EXPECT_EQ(TaskStatus(id), "RUNNING");
  EXPECT_TRUE(Counting(id));
}

// redis-server from Debian's package, with 1000 keys and a client that
// stays subscribed (and subscribes again whenever its connection ends),
// checkpointed through the daemon and restored through containerd. Each
// restored copy must answer its old data on 127.0.0.1: its loopback is up
// although the network namespace is not part of CRIU's image.
constexpr char kRedisImage[] = "localhost/tavik/redis:latest";
constexpr char kRedisScript[] =
    "redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no >/dev/null 2>&1 & "
    "until redis-cli -h 127.0.0.1 ping >/dev/null 2>&1; do sleep 0.1; done; "
    "i=0; while [ $i -lt 1000 ]; do echo \"SET k$i v$i\"; i=$((i+1)); done | redis-cli -h 127.0.0.1 >/dev/null; "
    "echo ready > /ready; "
    "while true; do redis-cli -h 127.0.0.1 subscribe news >/dev/null 2>&1; echo x >> /reconnects; sleep 0.1; done";

// The address (127.0.0.1:port) of the subscribed client, from CLIENT LIST.
std::string SubscriberAddress(const std::string &client_list) {
  std::istringstream lines(client_list);
  std::string line;
  while (std::getline(lines, line)) {
    if (!Contains(line, "cmd=subscribe")) continue;
    auto at = line.find("addr=");
    if (at == std::string::npos) continue;
    return line.substr(at + 5, line.find(' ', at) - at - 5);
  }
  return "";
}

bool WaitForFile(const std::string &path, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(EndToEndTest, RedisWithAConnectedClientComesBackWithItsDataOnLoopback) {
  ASSERT_FALSE(
      testing::ImportImageWith(*containerd_, kNamespace, kRedisImage,
                               {osutil::LookPath("redis-server").value(), osutil::LookPath("redis-cli").value()}));
  const std::string id = testing::UniqueName("redis");
  auto run = RunImage(kRedisImage, id, {}, kRedisScript);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(WaitForFile(Rootfs(id) + "/ready", 60)) << "redis did not start";
  std::string subscriber;
  for (int i = 0; i < 100 && subscriber.empty(); ++i) {
    subscriber = SubscriberAddress(Exec(id, {"redis-cli", "-h", "127.0.0.1", "client", "list"}));
  }
  ASSERT_NE(subscriber, "") << "the client never subscribed";

  // Not asked for: CRIU refuses the connection, and the answer says so.
  const std::string refused = containerd_->dir() + "/checkpoints/" + id + "-refused";
  std::string line = Checkpoint(id, refused, 120);
  EXPECT_TRUE(Contains(line, "return: exit status 1: CRIU: Error (")) << line;
  EXPECT_TRUE(Contains(line, "Connected TCP socket")) << line;
  EXPECT_TRUE(Contains(line, "tcp_connections")) << line;
  EXPECT_EQ(TaskStatus(id), "RUNNING");

  struct Mode {
    const char *name;
    // Whether the restored client keeps its connection (same address) or
    // sees it end and connects again.
    bool kept;
  };
  for (const Mode &mode : {Mode{"close", false}, Mode{"keep", true}}) {
    SCOPED_TRACE(mode.name);
    const std::string location = containerd_->dir() + "/checkpoints/" + id + "-" + mode.name;
    line = Request("POST", "/checkpoint",
                   {"container_id=" + id, "location=" + location, "timeout=120",
                    std::string("tcp_connections=") + mode.name},
                   180)
               .out;
    auto agent_log = osutil::ReadFile(location + "/tavik-agent.log");
    ASSERT_EQ(line, "checkpoint: " + id + " into " + location + ", return: <nil>\n")
        << DaemonLog() << (agent_log.ok() ? *agent_log : "");
    // The original keeps its client's connection either way.
    EXPECT_EQ(SubscriberAddress(Exec(id, {"redis-cli", "-h", "127.0.0.1", "client", "list"})), subscriber);

    const std::string copy = testing::UniqueName(std::string("redis-") + mode.name);
    run = RunImage(kRedisImage, copy, {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location}, kRedisScript);
    auto restore_log =
        osutil::ReadFile("/var/run/tavik/restore/" + std::string(kNamespace) + "_" + copy + "/tavik-agent.log");
    ASSERT_TRUE(run.ok()) << run.error().message() << (restore_log.ok() ? *restore_log : "");
    EXPECT_EQ(TaskStatus(copy), "RUNNING");
    EXPECT_TRUE(Contains(Exec(copy, {"ip", "link", "show", "lo"}), ",UP,")) << "loopback down";
    EXPECT_EQ(Exec(copy, {"redis-cli", "-h", "127.0.0.1", "get", "k7"}), "v7\n");
    EXPECT_EQ(Exec(copy, {"redis-cli", "-h", "127.0.0.1", "dbsize"}), "1000\n");
    if (mode.kept) {
      EXPECT_EQ(SubscriberAddress(Exec(copy, {"redis-cli", "-h", "127.0.0.1", "client", "list"})), subscriber);
    } else {
      EXPECT_TRUE(WaitForFile(Rootfs(copy) + "/reconnects", 30)) << "the client did not see its connection end";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Rootfs(id) + "/reconnects")) << "the original's client lost its connection";
}

TEST_F(EndToEndTest, RestoreNamesTheVolumeAndFileThatChangedSinceTheCheckpoint) {
  // The container holds a file of its bind-mounted volume open; the volume
  // is not in the checkpoint, so a restore depends on it as it was.
  const std::string volume = containerd_->dir() + "/volume";
  ASSERT_FALSE(osutil::MkdirAll(volume, 0755));
  ASSERT_FALSE(osutil::WriteFile(volume + "/held.txt", "as checkpointed\n", 0644));
  const std::vector<std::string> mount = {"--mount", "type=bind,src=" + volume + ",dst=/data,options=rbind:rw"};
  const std::string script = std::string("exec 3</data/held.txt; ") + testing::kCounterLoop;
  const std::string id = testing::UniqueName("e2e-vol");
  auto run = RunImage(testing::kBusyboxImage, id, {}, script, mount);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(id), 5, 20), 5) << "the counter did not run";
  const std::string location = containerd_->dir() + "/checkpoints/" + id;
  ASSERT_EQ(Checkpoint(id, location, 120), "checkpoint: " + id + " into " + location + ", return: <nil>\n")
      << DaemonLog();

  struct Case {
    const char *name;
    std::function<void()> damage;
  };
  for (const Case &c :
       {Case{"changed", [&] { (void)osutil::WriteFile(volume + "/held.txt", "changed since\n", 0644); }},
        Case{"missing", [&] { ::unlink((volume + "/held.txt").c_str()); }}}) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::string copy = testing::UniqueName("e2e-vol-copy");
    run = RunImage(testing::kBusyboxImage, copy, {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location}, script, mount);
    ASSERT_FALSE(run.ok()) << "restored although the volume's file is " << c.name;
    const std::string text = run.error().message();
    EXPECT_TRUE(Contains(text, "volume " + volume + " (mounted at /data)")) << text;
    EXPECT_TRUE(Contains(text, volume + "/held.txt")) << text;
  }
  EXPECT_EQ(TaskStatus(id), "RUNNING");
}

// tavikctl as an operator uses it: every command against the real daemon and
// containerd, judged by its exit status and what it prints.
TEST_F(EndToEndTest, TavikctlChecksListsRestoresAndRemovesCheckpoints) {
  const std::string ctl = BuildDir() + "/cmd/tavikctl/tavikctl";
  auto tavikctl = [&](std::vector<std::string> args, double timeout_s = 180) {
    args.insert(args.begin(), ctl);
    return testing::RunCommand(args, testing::WithTimeout(timeout_s));
  };
  const std::string id = testing::UniqueName("e2e-ctl");
  auto run = Run(id, {});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(id), 20, 20), 20) << "the counter did not run";

  // A checkpoint, relative to the work directory, answered in JSON.
  CommandResult r = tavikctl({"checkpoint", "--json", "--namespace", kNamespace, "--timeout", "120", id, "ctl/one"});
  const std::string location = "/var/lib/tavik/ctl/one";
  ASSERT_EQ(r.status, 0) << r.out << r.err << DaemonLog();
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["outcome"], "success");
  EXPECT_EQ(doc["container"], id);
  EXPECT_EQ(doc["namespace"], kNamespace);
  EXPECT_EQ(doc["location"], location);
  EXPECT_EQ(doc["digest"], Slurp(location + "/rootfs-diff.digest"));
  EXPECT_GT(doc["frozen_ms"].get<long>(), 0);
  EXPECT_GE(doc["duration_ms"].get<long>(), doc["frozen_ms"].get<long>());
  for (const char *step : {"pause", "dump", "rootfs_export", "resume"}) EXPECT_TRUE(doc["steps_ms"].contains(step));
  EXPECT_EQ(doc["diff_bytes"].get<long>(),
            static_cast<long>(std::filesystem::file_size(location + "/rootfs-diff.tar")));
  EXPECT_GT(doc["image_bytes"].get<long>(), 0);
  EXPECT_TRUE(Counting(id));

  r = tavikctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, location) && Contains(r.out, id)) << r.out;
  r = tavikctl({"inspect", "ctl/one"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["digest"], doc["digest"]);

  // A failed checkpoint: exit status 1, and the agent's own cause.
  r = tavikctl({"checkpoint", "no-such-container", "ctl/failed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "exit status 1: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "a retry may name it again")) << r.err;
  r = tavikctl({"list"});
  EXPECT_TRUE(Contains(r.out, "/var/lib/tavik/ctl/failed") && Contains(r.out, "incomplete")) << r.out;

  // The restore takes the namespace from the manifest; ctr's containers
  // carry no image name in their spec, so it is given.
  const std::string copy = testing::UniqueName("e2e-ctl-copy");
  ids_.push_back(copy);
  r = tavikctl({"restore", "--address", containerd_->socket(), "--runc-binary", AgentPath(), "--image",
                testing::kBusyboxImage, "ctl/one", copy, "--", "sh", "-c", kScript});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(TaskStatus(copy), "RUNNING");
  const long saved =
      std::atol(testing::RunCommand({"tar", "-xOf", location + "/rootfs-diff.tar", "count"}).out.c_str());
  EXPECT_GE(testing::ReadCounter(Bundle(copy)), saved);
  EXPECT_TRUE(Counting(copy));

  // The jobs running now: one held in its dump until its time limit.
  ASSERT_FALSE(osutil::WriteFile(hang_file_, "", 0600));
  std::thread slow([&] { tavikctl({"checkpoint", "--timeout", "5", id, "ctl/slow"}); });
  bool listed = false;
  for (int i = 0; i < 200 && !listed; ++i) {
    r = tavikctl({"jobs"}, 10);
    listed = r.status == 0 && Contains(r.out, id) && Contains(r.out, "/var/lib/tavik/ctl/slow");
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  slow.join();
  EXPECT_TRUE(listed) << r.out << r.err;
  EXPECT_TRUE(Counting(id)) << "the timed-out job left its container frozen";

  // The numbers of all this.
  CommandResult metrics = Request("GET", "/metrics", {});
  EXPECT_TRUE(Contains(metrics.out, "tavik_checkpoint_jobs_total{outcome=\"success\"} 1\n")) << metrics.out;
  EXPECT_TRUE(Contains(metrics.out, "tavik_checkpoint_jobs_total{outcome=\"failed\"} 1\n")) << metrics.out;
  EXPECT_TRUE(Contains(metrics.out, "tavik_checkpoint_jobs_total{outcome=\"timeout\"} 1\n")) << metrics.out;
  EXPECT_TRUE(Contains(metrics.out, "tavik_containers_resumed_after_fault_total 1\n")) << metrics.out;
  EXPECT_EQ(Request("GET", "/healthz", {}).out, "ok\n");

  // rm takes checkpoints and what failed ones left, and nothing else.
  for (const char *gone : {"ctl/one", "ctl/failed", "ctl/slow"}) {
    r = tavikctl({"rm", gone});
    EXPECT_EQ(r.status, 0) << gone << r.err;
    EXPECT_FALSE(std::filesystem::exists(std::string("/var/lib/tavik/") + gone)) << gone;
  }
  ASSERT_FALSE(osutil::MkdirAll("/var/lib/tavik/ctl/other", 0750));
  ASSERT_FALSE(osutil::WriteFile("/var/lib/tavik/ctl/other/data", "x", 0600));
  r = tavikctl({"rm", "ctl/other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::exists("/var/lib/tavik/ctl/other/data"));
}

// The README's commands for operators, each run as written there, with the
// containers, namespace and directory of this test in place of its examples
// and, for the restore, what this test's containerd needs besides (its
// socket, the agent as runc, the image a `ctr run` container does not
// record). Each must succeed.
TEST_F(EndToEndTest, ReadmeOperatingCommandsWork) {
  auto readme = osutil::ReadFile(osutil::Getenv("TAVIK_SOURCE_DIR") + "/README.md");
  ASSERT_TRUE(readme.ok());
  const std::size_t from = readme->find("## Operating it");
  const std::size_t to = readme->find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  std::istringstream lines(readme->substr(from, to - from));
  std::vector<std::string> commands;
  std::string pending;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0) continue;
    line = line.substr(4);
    if (pending.empty() && line.rfind("tavikctl ", 0) != 0 && line.rfind("curl --unix-socket", 0) != 0) continue;
    pending += line;
    if (!pending.empty() && pending.back() == '\\') {
      pending.pop_back();
      continue;
    }
    commands.push_back(pending);
    pending.clear();
  }
  ASSERT_GE(commands.size(), 10u) << "the README's commands were not found";

  const std::string web1 = testing::UniqueName("readme-web1");
  const std::string web2 = testing::UniqueName("readme-web2");
  const std::string copy = testing::UniqueName("readme-copy");
  const std::string team = testing::UniqueName("readme-ns");
  ASSERT_TRUE(Run(web1, {}).ok());
  ids_.push_back(copy);
  ASSERT_FALSE(testing::ImportBusyboxImage(*containerd_, team));
  struct Cleanup {
    const testing::ContainerdFixture &c;
    std::string id, ns;
    ~Cleanup() {
      c.Ctr({"task", "rm", "-f", id}, ns, 30);
      c.Ctr({"containers", "rm", id}, ns, 30);
    }
  } cleanup{*containerd_, web2, team};
  auto started = containerd_->CtrOk(
      {"run", "-d", "--null-io", "--runc-binary", AgentPath(), testing::kBusyboxImage, web2, "sh", "-c", kScript}, team,
      120);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_GT(testing::WaitCounterAbove(Bundle(web1), 5, 20), 5);

  const std::string ctl = BuildDir() + "/cmd/tavikctl/tavikctl";
  const std::string restore_flags =
      " --address " + containerd_->socket() + " --runc-binary " + AgentPath() + " --image " + testing::kBusyboxImage;
  const std::vector<std::pair<std::string, std::string>> replace = {
      {"web-1-restored", copy},
      {"web-1", web1},
      {"web-2", web2},
      {"team-a", team},
      {"/data/ckpt", containerd_->dir() + "/ckpt"},
  };
  for (std::string command : commands) {
    const std::string shown = command;
    if (command.rfind("tavikctl ", 0) == 0) command = ctl + command.substr(std::string("tavikctl").size());
    if (command.rfind(ctl + " restore ", 0) == 0) command.insert(ctl.size() + 8, restore_flags);
    for (const auto &[example, real] : replace) {
      for (std::size_t at = command.find(example); at != std::string::npos;
           at = command.find(example, at + real.size())) {
        command.replace(at, example.size(), real);
      }
    }
    CommandResult r = testing::RunCommand({"sh", "-c", command}, testing::WithTimeout(200));
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.out << r.err << DaemonLog();
  }
  EXPECT_EQ(TaskStatus(copy), "RUNNING");
  EXPECT_TRUE(Counting(copy));
  EXPECT_FALSE(std::filesystem::exists("/var/lib/tavik/ckpt/" + web2)) << "rm left it";
}

}  // namespace
}  // namespace tavik
