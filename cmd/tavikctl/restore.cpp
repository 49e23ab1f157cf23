// tavikctl restore: a new container from a checkpoint, created and started
// through containerd by its own client, ctr, from the image and namespace
// the checkpoint recorded; the location goes into the container's
// environment, where the agent's create finds it and restores instead.
#include "pkg/shim/restore.h"

#include <cstdio>

#include "cmd/tavikctl/checkpoint_info.h"
#include "cmd/tavikctl/commands.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/run.h"

namespace tavik::ctl {

int RunRestore(const std::vector<std::string> &args) {
  Result<Flags> flags = ParseFlags(args, {"address", "namespace", "work-dir", "image", "runc-binary"});
  if (!flags.ok()) {
    std::fprintf(stderr, "tavikctl restore: %s\n", flags.error().message().c_str());
    return Usage("restore");
  }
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
  const std::string location = ResolveLocation(positional[0], WorkDirFlag(*flags));
  const std::string &name = positional[1];

  Result<CheckpointInfo> info = ReadCheckpoint(location);
  if (!info.ok()) return Fail("restore", info.error());
  if (!info->manifest) {
    return Fail("restore", Errorf("%s holds no complete checkpoint (no %s)", location, layout::kManifestName));
  }
  const std::string image = flags->Get("image", info->manifest->image);
  const std::string ns = flags->Get("namespace", info->manifest->ns);
  if (image.empty()) {
    return Fail("restore", Errorf("the checkpoint does not name its image; give it with --image"));
  }
  if (ns.empty())
    return Fail("restore", Errorf("the checkpoint does not name its namespace; give it with --namespace"));

  Result<std::string> ctr = osutil::LookPath("ctr");
  if (!ctr.ok()) return Fail("restore", Errorf("ctr not found: %w", ctr.error()));
  std::vector<std::string> argv{*ctr};
  if (flags->Has("address")) argv.insert(argv.end(), {"--address", flags->Get("address")});
  argv.insert(argv.end(), {"--namespace", ns, "run", "--detach", "--null-io"});
  // For a host where the agent is not containerd's runc: the shim is told.
  if (flags->Has("runc-binary")) argv.insert(argv.end(), {"--runc-binary", flags->Get("runc-binary")});
  argv.insert(argv.end(), {"--env", std::string(shim::kSnapshotImagePathEnv) + "=" + location, image, name});
  argv.insert(argv.end(), command.begin(), command.end());

  process::RunOptions options;
  options.output = process::Output::kShare;
  Result<process::RunResult> run = process::Run(*ctr, argv, osutil::Environ(), options);
  if (!run.ok()) return Fail("restore", run.error());
  if (Error err = run->Err()) return Fail("restore", Errorf("ctr run: %w", err));
  std::printf("restored %s from %s (image %s, namespace %s)\n", name.c_str(), location.c_str(), image.c_str(),
              ns.c_str());
  return 0;
}

}  // namespace tavik::ctl
