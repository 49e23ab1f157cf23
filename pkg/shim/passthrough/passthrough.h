// What the agent needs on every runtime call, and nothing more: the
// command-line grammar (which word, if any, selects a handler) and the exec
// of the real runtime. Linked into the small static front that containerd's
// shim starts for every call, and into the handlers' program.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::passthrough {

// The command words that select a handler.
enum class Word { kNone, kCreate, kStart, kCheckpoint, kResume };

struct CommandLine {
  Word word = Word::kNone;  // kNone: pass-through
  std::string bundle;
  std::string containerID;  // the last element, whatever it is
  std::string ckptPath;
  std::string root;
};

// The environment variable that names the checkpoint location.
inline constexpr char kCheckpointPathEnv[] = "TAVIK_CHECKPOINT_PATH";
// Set (to "1") on every runtime call of a handled command: an agent started
// with it passes its command line straight through, unparsed.
inline constexpr char kPassThroughEnv[] = "TAVIK_PASS_THROUGH";

// Parses the whole command line (program name included). Fails only for an
// option without its value.
Result<CommandLine> Parse(const std::vector<std::string> &args);

// True when the pass-through mark is set.
bool Marked();

// Writes `text` to standard error without a line feed (the shim and the
// daemon read it as it stands) and ends the process with status 1.
[[noreturn]] void Fail(const std::string &text);

// Replaces the process image with the real runtime `name` ("runc" when
// empty), found on PATH passing over this very program, with `args` after
// element 0 and the environment `envp` (the front hands on its own as it
// is). Returns only on failure.
Error ExecRuntime(const std::string &name, const std::vector<std::string> &args, char *const *envp);

}  // namespace tavik::passthrough
