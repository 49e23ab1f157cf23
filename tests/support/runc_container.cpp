/*
 * Drives the real runc for tests: each RuncContainer holds the root, bundle and id that its Runc
 * calls pass on, and its destructor runs Remove, which resumes a paused container, kills it, reaps
 * its init and deletes it. The helpers tell a live process from a zombie through /proc, since the
 * subreaper test process reaps orphaned inits itself.
 */
#include "tests/support/runc_container.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/osutil/osutil.h"

namespace tavik::testing {

std::string UniqueContainerId(const std::string &prefix) {
  // Atomic, so ids taken on several threads differ: prefix ckpt in process 4242 gives ckpt-4242-0,
  // then ckpt-4242-1.
  static std::atomic<int> counter{0};
  return Sprintf("%s-%d-%d", prefix, static_cast<int>(::getpid()), counter++);
}

void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = osutil::ReadFile(Sprintf("/proc/%d/stat", static_cast<int>(pid)));
  if (!stat.ok()) return false;
  // The state follows the command name, which is in parentheses.
  auto close = stat->rfind(')');
  // rfind, because the name may itself hold ')': in "123 (a) b) S ..." the last ')' is followed by
  // a space and then the state S; Z marks a zombie and X a dead task.
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

int CountLiveProcesses(const std::vector<std::string> &argv) {
  std::string want;
  // Built like /proc/<pid>/cmdline, where each argument ends in a NUL: {"sleep", "100"} must read
  // exactly sleep\0100\0.
  for (const auto &a : argv) want += a + '\0';
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = osutil::ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.ok() && *cmdline == want && ProcessAlive(std::stoi(name))) ++n;
  }
  return n;
}

RuncContainer::RuncContainer(std::string root, std::string bundle, std::string id)
    : root_(std::move(root)), bundle_(std::move(bundle)), id_(std::move(id)) {
  BecomeSubreaper();
}

Result<std::unique_ptr<RuncContainer>> RuncContainer::Run(const std::string &root, const std::string &bundle,
                                                          const std::string &id, double timeout_s) {
  // Made before runc runs, so that on a failed start its destructor runs Remove on whatever runc
  // left behind.
  std::unique_ptr<RuncContainer> c(new RuncContainer(root, bundle, id));
  // Through a shell, so that runc and the container get /dev/null and no
  // copy of the pipes that RunCommand reads to their end. runc's own errors go
  // to its log file.
  const std::string log = bundle + "/runc-run.log";
  CommandOptions options;
  options.timeout_s = timeout_s;
  // root, bundle, id and log arrive as $1 to $4 (sh is $0), so no path needs quoting inside the
  // script.
  CommandResult run = RunCommand({"/bin/sh", "-c",
                                  "exec runc --root \"$1\" --log \"$4\" run --detach --bundle \"$2\" \"$3\" "
                                  "</dev/null >/dev/null 2>&1",
                                  "sh", root, bundle, id, log},
                                 options);
  if (run.status != 0) {
    auto err = osutil::ReadFile(log);
    return Errorf("runc run %s: status %d%s: %s", id, run.status, run.timed_out ? " (timed out)" : "",
                  err.ok() ? *err : std::string());
  }
  return c;
}

std::unique_ptr<RuncContainer> RuncContainer::Adopt(const std::string &root, const std::string &bundle,
                                                    const std::string &id) {
  return std::unique_ptr<RuncContainer>(new RuncContainer(root, bundle, id));
}

RuncContainer::~RuncContainer() { Remove(); }

CommandResult RuncContainer::Runc(const std::vector<std::string> &args, double timeout_s) const {
  std::vector<std::string> argv = {"runc", "--root", root_};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions options;
  options.timeout_s = timeout_s;
  return RunCommand(argv, options);
}

std::string RuncContainer::Status() const {
  CommandResult state = Runc({"state", id_});
  if (state.status != 0) return "";
  // A missing key yields the default, and output that is not JSON throws and becomes the empty
  // result.
  try {
    return nlohmann::json::parse(state.out).value("status", "");
  } catch (...) {
    return "";
  }
}

pid_t RuncContainer::Pid() const {
  CommandResult state = Runc({"state", id_});
  if (state.status != 0) return 0;
  try {
    return nlohmann::json::parse(state.out).value("pid", 0);
  } catch (...) {
    return 0;
  }
}

void RuncContainer::Remove() {
  if (removed_) return;
  // Set first, so the destructor after an explicit Remove returns at once.
  removed_ = true;
  pid_t pid = Pid();
  // A frozen container would keep SIGKILL pending forever.
  if (Status() == "paused") Runc({"resume", id_});
  Runc({"kill", id_, "KILL"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid reaps the init once it dies, so /proc shows it gone; a pid of 0 is never alive and
  // skips the wait.
  while (ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::waitpid(pid, nullptr, WNOHANG);
  // --force deletes runc's record even when the container has not stopped in time.
  Runc({"delete", "--force", id_});
}

}  // namespace tavik::testing
