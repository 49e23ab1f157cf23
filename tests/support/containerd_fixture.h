// A private containerd for tests: its own root, state, socket and
// configuration (containerd's defaults with the CRI plugin disabled and no
// collection triggered by changes, so that snapshots made with ctr stay) under
// one directory. Stopping it also unmounts everything mounted below that
// directory and removes it. Start it from an ISOLATED test (a private mount
// namespace), so that whatever containerd mounts stays out of the host's
// view.
//
// containerd 1.6 puts shim sockets under /run/containerd/s and cgroups under
// the namespace name whatever its root is: give containers and namespaces
// unique names (UniqueName).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "tests/support/run_command.h"

namespace tavik::testing {

// RunCommand options with only a time limit.
inline CommandOptions WithTimeout(double seconds) {
  CommandOptions options;
  options.timeout_s = seconds;
  return options;
}

class ContainerdFixture {
 public:
  // Starts containerd in a new directory below `parent` and waits (at most
  // 10 s) until its socket answers.
  static Result<std::unique_ptr<ContainerdFixture>> Start(const std::string &parent = "/tmp");
  ~ContainerdFixture();
  ContainerdFixture(const ContainerdFixture &) = delete;
  ContainerdFixture &operator=(const ContainerdFixture &) = delete;

  const std::string &dir() const { return dir_; }
  const std::string &socket() const { return socket_; }
  const std::string &root() const { return root_; }  // containerd's --root
  pid_t pid() const { return pid_; }

  // Runs `ctr --address <socket> --namespace <ns> args...` with a time limit.
  CommandResult Ctr(const std::vector<std::string> &args, const std::string &ns, double timeout_s = 60) const;
  // The same, failing with the command line and its standard error unless it
  // exits with status 0; returns its standard output.
  Result<std::string> CtrOk(const std::vector<std::string> &args, const std::string &ns, double timeout_s = 60) const;
  // STATUS of task `id` in namespace `ns` as `ctr task ls` shows it (RUNNING,
  // PAUSED, ...); empty when there is no such task, ctr's error when it failed.
  std::string TaskStatus(const std::string &id, const std::string &ns) const;
  // PID of task `id` in namespace `ns` as `ctr task ls` shows it; 0 when
  // there is no such task or ctr failed.
  pid_t TaskPid(const std::string &id, const std::string &ns) const;

  // Mounts snapshot `key` of namespace `ns` at the existing directory
  // `target`, as `ctr snapshots mounts` describes it.
  Error MountSnapshot(const std::string &key, const std::string &ns, const std::string &target) const;

  // Stops containerd (SIGTERM, then SIGKILL after 10 s), unmounts everything
  // below dir() and removes it. Called by the destructor; safe to repeat.
  Error Stop();
  // Kills containerd at once, leaving its socket file behind.
  void Kill();

 private:
  ContainerdFixture() = default;
  std::string dir_, root_, state_, socket_, config_;
  pid_t pid_ = -1;
};

// A name no other test run on this host uses: prefix, process id, a counter
// and a random part.
std::string UniqueName(const std::string &prefix);

// Unmounts every mount point at or below `dir` in this mount namespace,
// deepest first.
Error UnmountBelow(const std::string &dir);

}  // namespace tavik::testing
