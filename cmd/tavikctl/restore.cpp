// tavikctl restore [flags] REF|LOCATION NAME [-- ARGS...]
#include "pkg/travel/restore.h"

#include <cstdio>

#include "cmd/tavikctl/commands.h"

namespace tavik::ctl {

int RunRestore(const std::vector<std::string> &args) {
  auto flags = ParseFlags(args, {"address", "namespace", "image", "work-dir", "runc-binary", "containerd-root"},
                          {"plain-http", "pull"});
  if (!flags.ok()) return Fail("restore", flags.error());
  std::vector<std::string> positional = flags->positional;
  std::vector<std::string> command;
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
  options.containerd.ns = flags->Get("namespace", options.containerd.ns);
  options.image = flags->Get("image");
  options.work_dir = flags->Get("work-dir", options.work_dir);
  options.containerd_root = flags->Get("containerd-root", options.containerd_root);
  options.runc_binary = flags->Get("runc-binary");
  options.plain_http = flags->Has("plain-http");
  options.pull = flags->Has("pull");
  options.source = positional[0];
  options.name = positional[1];
  options.args = command;
  auto location = travel::RestoreContainer(options);
  if (!location.ok()) return Fail("restore", location.error());
  std::printf("%s restored from %s\n", options.name.c_str(), location->c_str());
  return 0;
}

}  // namespace tavik::ctl
