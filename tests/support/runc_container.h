// A container run by the real runc for a test, every runc call under a time
// limit. Make the test process a child subreaper first (the constructor does),
// so that the container's init, orphaned when `runc run --detach` returns, is
// reaped by the test rather than left as a zombie that still looks alive.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "tests/support/run_command.h"

namespace tavik::testing {

class RuncContainer {
 public:
  // `runc --root <root> run --detach --bundle <bundle> <id>`, with the
  // container's standard streams on /dev/null (CRIU cannot dump a container
  // whose streams are host files).
  static Result<std::unique_ptr<RuncContainer>> Run(const std::string &root, const std::string &bundle,
                                                    const std::string &id, double timeout_s = 30);
  // Takes over a container that something else (a restore) started.
  static std::unique_ptr<RuncContainer> Adopt(const std::string &root, const std::string &bundle,
                                              const std::string &id);
  // Kills the container, reaps its init and deletes it.
  ~RuncContainer();
  RuncContainer(const RuncContainer &) = delete;
  RuncContainer &operator=(const RuncContainer &) = delete;

  // `runc --root <root> args...`, time-limited.
  CommandResult Runc(const std::vector<std::string> &args, double timeout_s = 30) const;
  // The "status" of `runc state`: "running", "paused", ...; empty when runc
  // does not know the container.
  std::string Status() const;
  // The pid of the container's init, 0 when unknown.
  pid_t Pid() const;
  // Kills, reaps and deletes now; safe to repeat.
  void Remove();

  const std::string &id() const { return id_; }
  const std::string &root() const { return root_; }
  const std::string &bundle() const { return bundle_; }

 private:
  RuncContainer(std::string root, std::string bundle, std::string id);
  std::string root_, bundle_, id_;
  bool removed_ = false;
};

// An id unique to this process and call: `prefix`, the pid and a counter.
std::string UniqueContainerId(const std::string &prefix);

// Marks this process a child subreaper (see above).
void BecomeSubreaper();

// True when `pid` exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// The number of live (not zombie) processes whose command line is exactly
// `argv`: how a test finds what a killed job left behind.
int CountLiveProcesses(const std::vector<std::string> &argv);

}  // namespace tavik::testing
