// The whole system on a private containerd, for the end-to-end tests:
// containerd's runc shim runs the agent in runc's place, CRIU 4.2 comes first
// on PATH, and the daemon serves checkpoint requests on
// /var/run/tavik/tavik.sock. Tests using it run in a private mount namespace
// (ISOLATED): /run/containerd, /etc, /var/log, /var/lib and /var/run/tavik
// are the test's.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"

namespace tavik {

inline constexpr char kSocket[] = "/var/run/tavik/tavik.sock";
// The agent finds a container's runc state below <root>/default when no
// "--root" is given, as on a daemon request: the containers live there.
inline constexpr char kNamespace[] = "default";
// Changes to the image's files beside the counter: a new file, an appended
// one and a deleted one, so the restore must bring back all three kinds.
inline const std::string kScript = std::string(
                                       "echo e2e-note > /root/note; echo 'e2e:x:7:7::/:/bin/sh' >> /etc/passwd; "
                                       "rm /etc/group; ") +
                                   testing::kCounterLoop;
// A checkpoint that the fake runc holds up sleeps this long: long enough to
// outlast the daemon's time limit, and unique enough to find a leftover.
inline constexpr char kHangSeconds[] = "4242";

std::string BuildDir();
std::string AgentPath();

// The file's content, empty when it cannot be read.
std::string Slurp(const std::string &path);

inline bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Waits (at most `timeout_s`) for `path` to exist.
bool WaitForFile(const std::string &path, double timeout_s);

// The answer the daemon gives for a checkpoint that succeeded.
std::string CheckpointSucceeded(const std::string &id, const std::string &location);

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartDaemon(const std::string &path_entry);
  void StopDaemon();
  std::string DaemonLog() const { return Slurp(daemon_log_); }

  // One request on the daemon's socket, as an operator would make it.
  testing::CommandResult Request(const std::string &method, const std::string &path,
                                 const std::vector<std::string> &fields, double timeout_s = 10);
  // A checkpoint request; returns the daemon's answer.
  std::string Checkpoint(const std::string &id, const std::string &location, int timeout);

  // `ctr run` of the busybox image with the agent as the shim's runc.
  Result<std::string> Run(const std::string &id, const std::vector<std::string> &env) {
    return RunImage(testing::kBusyboxImage, id, env, kScript);
  }
  Result<std::string> RunImage(const std::string &image, const std::string &id, const std::vector<std::string> &env,
                               const std::string &script, const std::vector<std::string> &options = {});
  // `ctr run` of a new container `copy` whose environment names the
  // checkpoint at `location`; a failure carries the agent's restore log.
  Result<std::string> Restore(const std::string &image, const std::string &copy, const std::string &location,
                              const std::string &script);

  // A command in the running container, as an operator would run it.
  std::string Exec(const std::string &id, const std::vector<std::string> &command);

  std::string Bundle(const std::string &id) const {
    return containerd_->dir() + "/state/io.containerd.runtime.v2.task/" + kNamespace + "/" + id;
  }
  std::string Rootfs(const std::string &id) const { return Bundle(id) + "/rootfs"; }

  // STATUS of the task as `ctr task ls` shows it: RUNNING, PAUSED, ...
  std::string TaskStatus(const std::string &id) const { return containerd_->TaskStatus(id, kNamespace); }

  // The counter goes on: it passes its current value within a second.
  bool Counting(const std::string &id) const;

  std::string old_path_, bin_, hang_file_, daemon_log_;
  pid_t daemon_pid_ = -1;
  std::vector<std::string> ids_;
  std::unique_ptr<testing::ContainerdFixture> containerd_;
};

}  // namespace tavik
