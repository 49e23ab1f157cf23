// tavik: the checkpoint daemon. Everything it does lives in pkg/daemon; this
// entry adds only what is fixed when the program is built.
#include <string>
#include <vector>

#include "pkg/daemon/run.h"
#include "pkg/version/version.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace version = tavik::version;
  return tavik::daemon::Run(args, {version::kVersion, version::kCommit, version::kBuildDate});
}
