// tavikctl image [--address SOCKET] [--namespace NS] LOCATION REF
#include <cstdio>

#include "cmd/tavikctl/commands.h"
#include "pkg/travel/restore.h"

namespace tavik::ctl {

int RunImage(const std::vector<std::string> &args) {
  auto flags = ParseFlags(args, {"address", "namespace"});
  if (!flags.ok()) return Fail("image", flags.error());
  if (flags->positional.size() != 2) return Usage("image");
  travel::Containerd containerd;
  // The fresh Containerd's own value is the fallback, so each field keeps its default when the
  // flag is absent.
  containerd.address = flags->Get("address", containerd.address);
  containerd.ns = flags->Get("namespace", containerd.ns);
  const std::string &location = flags->positional[0];
  const std::string &ref = flags->positional[1];
  // On success only REF is printed on standard output.
  if (Error err = travel::MakeCheckpointImage(containerd, location, ref)) return Fail("image", err);
  std::printf("%s\n", ref.c_str());
  return 0;
}

}  // namespace tavik::ctl
