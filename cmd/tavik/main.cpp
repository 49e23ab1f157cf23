// tavik: the checkpoint daemon. Everything it does lives in pkg/daemon; this
// entry adds only what is fixed when the program is built.
#include <string>
#include <vector>

#include "pkg/daemon/run.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavik::daemon::Run(args, {TAVIK_VERSION, TAVIK_COMMIT, TAVIK_BUILD_DATE});
}
