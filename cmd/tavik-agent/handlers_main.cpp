// tavik-agent-handlers: the agent's handled commands (create, start,
// checkpoint, resume), started by tavik-agent's front with the command line
// and environment it was given. Linked dynamically: the containerd plug-in
// is loaded from here.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/passthrough/passthrough.h"
#include "pkg/shim/runtime_log.h"
#include "pkg/shim/shim.h"
#include "pkg/version/version.h"

using tavik::passthrough::Fail;

int main(int argc, char **argv) {
  try {
    // Linux hands a program started with an empty argument vector one empty
    // element instead; a real invocation always has a program name.
    if (argc < 1 || (argc == 1 && argv[0][0] == '\0')) Fail("panic err: empty command line");
    // Not a runtime call: the front hands a lone version option to runc.
    if (argc == 2 && std::string(argv[1]) == "--version") {
      std::fputs(tavik::version::Block("tavik-agent-handlers").c_str(), stdout);
      std::fflush(stdout);
      ::_exit(0);
    }
    std::vector<std::string> args(argv, argv + argc);
    if (tavik::Error err = tavik::shim::ShimRun(args, tavik::osutil::Environ())) {
      // containerd's shim shows the runtime's last logged error, not its
      // standard error: the cause goes there too.
      tavik::shim::WriteRuntimeLogError(args, err.message());
      Fail(tavik::Sprintf("tavik shim failed: %v", err));
    }
    // Leave without tearing down globals: the containerd plug-in's gRPC
    // threads may still be running, and destroying state under them could
    // crash a process whose work is done. Nothing is buffered: logs and
    // files were written with plain writes.
    ::_exit(0);
  } catch (const std::exception &e) {
    Fail(tavik::Sprintf("panic err: %s", e.what()));
  } catch (...) {
    Fail("panic err: unknown");
  }
}
