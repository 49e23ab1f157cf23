#include "pkg/shim/runtime/child.h"

#include <sys/wait.h>

#include "pkg/osutil/osutil.h"
#include "pkg/process/run.h"

namespace tavik::runtime {

Result<ChildExit> RunChild(std::string_view name, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, std::string *captured, const CallLimits &limits) {
  // The agent may be installed as "runc" ahead of the real one.
  auto path = osutil::LookPathSkippingSelf(name);
  if (!path.ok()) return path.error();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());

  process::RunOptions options;
  options.output = captured != nullptr ? process::Output::kCapture : process::Output::kShare;
  // runc stays in the agent's group, so that the daemon's take-down of that
  // group reaches runc and CRIU too; and it inherits what the shim handed
  // the agent, as it would have been handed runc.
  options.new_group = false;
  options.close_other_fds = false;
  options.deadline = limits.deadline;
  options.stop_fd = limits.stop_fd;
  auto run = process::Run(*path, argv, env, options);
  if (!run.ok()) return run.error();
  if (captured != nullptr) captured->append(run->output);

  ChildExit exit;
  exit.timed_out = run->timed_out;
  exit.stopped = run->stopped;
  exit.wait_error = run->Err();
  if (!run->reaped) {
    exit.code = exit.timed_out || exit.stopped ? -1 : 255;
  } else if (WIFEXITED(run->status)) {
    exit.code = WEXITSTATUS(run->status);
  } else if (WIFSIGNALED(run->status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(run->status);
  } else {
    exit.code = 255;
  }
  return exit;
}

}  // namespace tavik::runtime
