// tavikctl restore [flags] REF|LOCATION NAME [-- ARGS...]: a new container,
// created and started through containerd from the image and namespace the
// checkpoint recorded (each can be overridden), with the checkpoint named in
// its environment, where the agent's create finds it and restores instead.
#include "pkg/travel/restore.h"

#include <sys/stat.h>

#include <cstdio>

#include "cmd/tavikctl/commands.h"

namespace tavik::ctl {
namespace {

// A bare name that is no path but a directory under the work directory is
// a location there, as the daemon resolves the checkpoint's own location;
// anything else that is no path is an image reference.
std::string ResolveSource(const std::string &source, const std::string &work_dir) {
  if (travel::IsLocation(source)) return source;
  const std::string under = ResolveLocation(source, work_dir);
  struct stat st {};
  if (::stat(under.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return under;
  return source;
}

}  // namespace

int RunRestore(const std::vector<std::string> &args) {
  auto flags = ParseFlags(args, {"address", "namespace", "image", "work-dir", "runc-binary", "containerd-root"},
                          {"plain-http", "pull"});
  if (!flags.ok()) return Fail("restore", flags.error());
  std::vector<std::string> positional = flags->positional;
  std::vector<std::string> command;
  // "--" (kept by the flag reader) starts the container's own arguments.
  for (std::size_t i = 0; i < positional.size(); ++i) {
    if (positional[i] == "--") {
      command.assign(positional.begin() + i + 1, positional.end());
      positional.resize(i);
      break;
    }
  }
  if (positional.size() != 2) return Usage("restore");
  travel::RestoreOptions options;
  options.containerd.address = flags->Get("address", options.containerd.address);
  options.containerd.ns = flags->Get("namespace", "");
  options.image = flags->Get("image");
  options.work_dir = WorkDirFlag(*flags);
  options.containerd_root = flags->Get("containerd-root", options.containerd_root);
  options.runc_binary = flags->Get("runc-binary");
  options.plain_http = flags->Has("plain-http");
  options.pull = flags->Has("pull");
  options.source = ResolveSource(positional[0], options.work_dir);
  options.name = positional[1];
  options.args = command;
  auto location = travel::RestoreContainer(options);
  if (!location.ok()) return Fail("restore", location.error());
  std::printf("%s restored from %s\n", options.name.c_str(), location->c_str());
  return 0;
}

}  // namespace tavik::ctl
