// tavikctl inspect: what one checkpoint's manifest says.
#include <cstdio>

#include "cmd/tavikctl/checkpoint_info.h"
#include "cmd/tavikctl/commands.h"
#include "pkg/layout/layout.h"

namespace tavik::ctl {

int RunInspect(const std::vector<std::string> &args) {
  Result<Flags> flags = ParseFlags(args, {"work-dir"});
  // A flag error gives the usage and exit status 2, not the error's text.
  if (!flags.ok() || flags->positional.size() != 1) return Usage("inspect");
  const std::string location = ResolveLocation(flags->positional[0], WorkDirFlag(*flags));
  Result<CheckpointInfo> info = ReadCheckpoint(location);
  if (!info.ok()) return Fail("inspect", info.error());
  // ReadCheckpoint succeeds for a location with no manifest, so that case is turned into a failure
  // here.
  if (!info->manifest) {
    return Fail("inspect", Errorf("%s holds no complete checkpoint (no %s)", location, layout::kManifestName));
  }
  std::printf("%s\n", CheckpointJson(*info).c_str());
  return 0;
}

}  // namespace tavik::ctl
