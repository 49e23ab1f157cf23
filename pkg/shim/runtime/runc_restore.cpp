#include <string>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/spawn.h"
#include "pkg/shim/runtime/child.h"
#include "pkg/shim/runtime/runc.h"

namespace tavik::runtime {

// The shim's own create line becomes the restore: its global and create
// options (root, log, bundle, pid file, console socket) reach runc as they
// are, so the restored container lives exactly where the create would have
// put it.
Error RuncRuntime::Restore(const std::string &image_path, const std::string &id, const std::string &root_name,
                           const std::vector<std::string> &extra_env) {
  const std::string image = layout::Location(image_path).ImageDir();
  const auto &line = CommandLine();
  std::vector<std::string> args;
  if (line.size() > 1) args.assign(line.begin() + 1, line.end());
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
  args.push_back(id);
  glog::Infof("Calling runc restore args: %v", args);

  // NOTIFY_SOCKET stays: the restore runs for the shim, as its create would.
  std::vector<std::string> env = osutil::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto exit = RunChild("runc", args, process::DedupEnv(env), nullptr);
  if (!exit.ok()) return exit.error();
  if (exit->code != 0) return exit->wait_error;
  glog::Infof("Calling runc restore %s success", id);
  return {};
}

}  // namespace tavik::runtime
