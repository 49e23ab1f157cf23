/*
 * A gtest fixture for end-to-end tests that starts a private containerd, imports a busybox image
 * into it, writes the agent config, and starts the tavik daemon under a PATH whose first runc is a
 * shell wrapper that can be made to hang in a checkpoint. Tests drive the daemon over its Unix
 * socket with curl through Request, and Checkpoint builds on that, while RunImage, Restore and
 * Exec go through ctr. RunImage records every container id so TearDown can remove it before
 * stopping the daemon and containerd, reaping orphans, deleting the config and restoring the PATH
 * that SetUp saved.
 */
#include "tests/integration/e2e/end_to_end_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_image.h"
#include "tests/support/logged_process.h"
#include "tests/support/runc_container.h"

namespace tavik {

using namespace std::chrono_literals;
using testing::CommandResult;

std::string BuildDir() { return osutil::Getenv("TAVIK_BUILD_DIR"); }
std::string AgentPath() { return BuildDir() + "/cmd/tavik-agent/tavik-agent"; }

std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  // A missing or unreadable file yields an empty string, so callers can append it to messages
  // without checking.
  return text.ok() ? *text : "";
}

// Polls every 50 ms until the path exists and returns false once the deadline passes; a timeout_s
// of 2.0 allows about 40 checks.
bool WaitForFile(const std::string &path, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string CheckpointSucceeded(const std::string &id, const std::string &location) {
  // Builds the exact line expected for a successful checkpoint: id "a" and location "/tmp/x" give
  // "checkpoint: a into /tmp/x, return: <nil>" and a newline.
  return "checkpoint: " + id + " into " + location + ", return: <nil>\n";
}

void EndToEndTest::SetUp() {
  // Orphaned shims and their children are reparented to this process, which is why TearDown can
  // reap them.
  testing::BecomeSubreaper();
  old_path_ = osutil::Getenv("PATH");
  // The real runc is looked up before PATH changes, so the wrapper below can exec it rather than
  // itself.
  auto runc = osutil::LookPath("runc");
  ASSERT_TRUE(runc.ok()) << runc.error().message();
  // containerd, its shims, runc and CRIU all inherit this PATH.
  ::setenv("PATH", ("/opt/tavik-criu/bin:" + old_path_).c_str(), 1);
  auto started = testing::ContainerdFixture::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  containerd_ = std::move(*started);
  Error imported = testing::ImportBusyboxImage(*containerd_, kNamespace);
  ASSERT_FALSE(imported) << imported.message();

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
  // The wrapper scans its arguments. Only when one is "checkpoint" and rm removes the hang file
  // does it sleep kHangSeconds in place of runc; otherwise it execs the real runc with the same
  // arguments. Each creation of the hang file therefore makes at most one checkpoint hang.
  std::string fake_runc = "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = checkpoint ] && rm " + hang_file_ +
                          " 2>/dev/null; then exec sleep " + kHangSeconds + "; fi\ndone\nexec " + *runc + " \"$@\"\n";
  ASSERT_FALSE(osutil::WriteFile(bin_ + "/runc", fake_runc, 0755));
  StartDaemon("PATH=" + bin_ + ":/opt/tavik-criu/bin:" + BuildDir() + "/cmd/tavik-agent:" + old_path_);
}

void EndToEndTest::TearDown() {
  if (containerd_) {
    for (const auto &id : ids_) {
      // Results are ignored, so a container that never started does not stop the rest of the
      // cleanup.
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

void EndToEndTest::StartDaemon(const std::string &path_entry) {
  std::string daemon = BuildDir() + "/cmd/tavik/tavik";
  daemon_log_ = containerd_->dir() + "/tavik.log";
  std::vector<std::string> env = osutil::Environ();
  env.push_back(path_entry);
  daemon_pid_ = testing::StartLogged({daemon, "-disable-checkpoint=false"}, env, daemon_log_);
  ASSERT_GE(daemon_pid_, 0);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polls the root endpoint every 50 ms for up to 15 seconds and attaches the daemon log if it
  // never answers.
  while (!Contains(Request("GET", "/", {}).out, "This is tavik.")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "daemon not serving: " << DaemonLog();
    std::this_thread::sleep_for(50ms);
  }
}

void EndToEndTest::StopDaemon() { testing::StopLogged(daemon_pid_); }

CommandResult EndToEndTest::Request(const std::string &method, const std::string &path,
                                    const std::vector<std::string> &fields, double timeout_s) {
  // The timeout is truncated to whole seconds for --max-time, so 2.7 becomes 2. RunCommand allows
  // 5 more seconds, so curl's own limit fires first.
  std::vector<std::string> argv{"curl",          "-sS",   "--max-time", std::to_string(static_cast<int>(timeout_s)),
                                "--unix-socket", kSocket, "-X",         method};
  // Each field is sent URL-encoded as form data.
  for (const auto &f : fields) argv.insert(argv.end(), {"--data-urlencode", f});
  argv.push_back("http://localhost" + path);
  return testing::RunCommand(argv, testing::WithTimeout(timeout_s + 5));
}

std::string EndToEndTest::Checkpoint(const std::string &id, const std::string &location, int timeout) {
  // Curl gets 180 seconds whatever timeout is passed to the daemon. A nonzero curl status fails
  // the test, but the output is still returned.
  CommandResult r = Request("POST", "/checkpoint",
                            {"container_id=" + id, "location=" + location, "timeout=" + std::to_string(timeout)}, 180);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

Result<std::string> EndToEndTest::RunImage(const std::string &image, const std::string &id,
                                           const std::vector<std::string> &env, const std::string &script,
                                           const std::vector<std::string> &options) {
  // The id is recorded before the run, so TearDown removes it even if the run fails.
  ids_.push_back(id);
  std::vector<std::string> args{"run", "-d", "--null-io", "--runc-binary", AgentPath()};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto &e : env) args.insert(args.end(), {"--env", e});
  args.insert(args.end(), {image, id, "sh", "-c", script});
  return containerd_->CtrOk(args, kNamespace, 120);
}

Result<std::string> EndToEndTest::Restore(const std::string &image, const std::string &copy,
                                          const std::string &location, const std::string &script) {
  // A restore is an ordinary run with TAVIK_SNAPSHOT_IMAGE_PATH pointing at the checkpoint. On
  // failure, the agent's restore log is appended to the error.
  auto run = RunImage(image, copy, {"TAVIK_SNAPSHOT_IMAGE_PATH=" + location}, script);
  if (run.ok()) return run;
  return Errorf("%v\nrestore log:\n%s", run.error(),
                Slurp(layout::RestoreDir(kNamespace, copy) + "/" + layout::kAgentLogName));
}

std::string EndToEndTest::Exec(const std::string &id, const std::vector<std::string> &command) {
  std::vector<std::string> args{"task", "exec", "--exec-id", testing::UniqueName("exec"), id};
  args.insert(args.end(), command.begin(), command.end());
  auto out = containerd_->CtrOk(args, kNamespace, 60);
  // On failure the error message is returned in place of the output, so callers compare strings
  // either way.
  return out.ok() ? *out : out.error().message();
}

bool EndToEndTest::Counting(const std::string &id) const {
  long now = testing::ReadCounter(Bundle(id));
  // True only if the counter is positive and then rises above that value within 2 seconds.
  return now > 0 && testing::WaitCounterAbove(Bundle(id), now, 2.0) > now;
}

}  // namespace tavik
