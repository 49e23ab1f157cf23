#include <chrono>
#include <string>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/runtime/bounded_restore.h"
#include "pkg/shim/runtime/child.h"
#include "pkg/shim/runtime/runc.h"

namespace tavik::runtime {

namespace {

// runc may have recorded the container before it was killed; its state and
// whatever still runs in the container's cgroup go, so that nothing of the
// failed restore is left running. The global options (state root) are
// those of the restore line, everything before its "restore".
void RemoveKilledRestore(const std::vector<std::string> &restore_args, const std::string &id,
                         const std::vector<std::string> &env) {
  std::vector<std::string> args;
  for (const std::string &arg : restore_args) {
    if (arg == "restore") break;
    args.push_back(arg);
  }
  args.insert(args.end(), {"delete", "--force", id});
  CallLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string output;
  auto exit = RunChild("runc", args, env, &output, limits);
  glog::Infof("runc delete --force %s after the killed restore: %s", id,
              !exit.ok()        ? exit.error().message()
              : exit->code == 0 ? "done"
                                : output);
}

}  // namespace

// The shim's own create line becomes the restore: its global and create
// options (root, log, bundle, pid file, console socket) reach runc as they
// are, so the restored container lives exactly where the create would have
// put it.
Error RuncRuntime::Restore(const std::string &image_path, const std::string &id, const std::string &root_name,
                           const std::vector<std::string> &command_line, const std::vector<std::string> &extra_env) {
  const std::string image = layout::Location(image_path).ImageDir();
  std::vector<std::string> args;
  if (command_line.size() > 1) args.assign(command_line.begin() + 1, command_line.end());
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "create") args[i] = "restore";
  }

  const std::string work = layout::RestoreWorkDir(root_name, id);
  if (Error err = osutil::MkdirAll(work, 0750)) {
    glog::Infof("create work dir failed: %v", err);
    return err;
  }

  if (!args.empty()) args.pop_back();
  for (const char *option : {"--detach", "--ext-unix-sk", "--file-locks", "--image-path"}) args.emplace_back(option);
  args.push_back(image);
  args.emplace_back("--work-path");
  args.push_back(work);
  if (criu_.tcp_established) args.emplace_back("--tcp-established");
  args.push_back(id);
  glog::Infof("Calling runc restore args: %v", args);

  // NOTIFY_SOCKET stays: the restore runs for the shim, as its create would.
  std::vector<std::string> env = env_;
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  RestoreBounds bounds;
  if (client_) {
    bounds.deadline = client_->limits.deadline;
    if (bounds.deadline) {
      bounds.timeout_s =
          std::chrono::ceil<std::chrono::seconds>(*bounds.deadline - std::chrono::steady_clock::now()).count();
    }
  }
  bounds.log_path = work + "/restore.log";
  bool killed = false;
  if (Error err = RunBoundedRestore(args, env, bounds, &killed)) {
    if (killed) RemoveKilledRestore(args, id, env_);
    return err;
  }
  glog::Infof("Calling runc restore %s success", id);
  return {};
}

}  // namespace tavik::runtime
