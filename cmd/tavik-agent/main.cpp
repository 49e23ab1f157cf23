// tavik-agent: started by containerd's runc shim in runc's place for every
// runtime call, and by the daemon for its checkpoint and resume commands.
// This front is linked statically and does only what every call needs:
// decide the command, and exec either the real runtime (pass-through) or
// the program of the handled commands (which loads what a checkpoint or a
// restore needs). A pass-through costs one exec more than runc itself and
// nothing else.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/layout/layout.h"
#include "pkg/shim/passthrough/passthrough.h"
#include "pkg/version/version.h"

extern char **environ;

namespace {

// Replaces the process image with the handlers' program found beside this
// one or where an installation keeps it; the command line and environment
// pass unchanged. Returns only on failure.
tavik::Error ExecHandlers(char **argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return tavik::SysError("readlink", "/proc/self/exe");
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  const std::string candidates[] = {
      dir + tavik::layout::kAgentHandlersName,
      dir + tavik::layout::kAgentHandlersInstalledDir + "/" + tavik::layout::kAgentHandlersName,
  };
  for (const std::string &path : candidates) {
    ::execve(path.c_str(), argv, environ);
    if (errno != ENOENT)
      return tavik::Errorf("failed to start the agent's handlers: %v", tavik::SysError("exec", path));
  }
  return tavik::Errorf("failed to start the agent's handlers: %v", tavik::SysError("exec", candidates[0], ENOENT));
}

// runc's own version options, given alone.
bool AsksVersion(int argc, char **argv) {
  return argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0);
}

// The agent's own lines, written before runc adds its lines: whoever looks
// can tell that the agent is in runc's place, and which one.
void WriteVersion() {
  std::string block = tavik::version::Block("tavik-agent");
  std::size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(STDOUT_FILENO, block.data() + done, block.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

using tavik::passthrough::Fail;

int main(int argc, char **argv) {
  // Linux hands a program started with an empty argument vector one empty
  // element instead; a real invocation always has a program name.
  if (argc < 1 || (argc == 1 && argv[0][0] == '\0')) Fail("panic err: empty command line");
  if (AsksVersion(argc, argv)) WriteVersion();
  std::vector<std::string> args(argv, argv + argc);
  // A runtime call of a handled command: never handle anything again.
  if (!tavik::passthrough::Marked()) {
    auto line = tavik::passthrough::Parse(args);
    if (!line.ok()) Fail(tavik::Sprintf("tavik shim failed: %v", line.error()));
    if (line->word != tavik::passthrough::Word::kNone)
      Fail(tavik::Sprintf("tavik shim failed: %v", ExecHandlers(argv)));
  }
  // The configuration is not read on this path, so the runtime is "runc".
  Fail(tavik::Sprintf("tavik shim failed: %v", tavik::passthrough::ExecRuntime("runc", args, environ)));
}
