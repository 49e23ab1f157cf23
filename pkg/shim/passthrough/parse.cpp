// The agent's command-line grammar.
#include <cstdlib>

#include "pkg/shim/passthrough/passthrough.h"

namespace tavik::passthrough {
namespace {

// Read anew at each command word; set but empty counts as unset.
std::string CheckpointPathFromEnv() {
  const char *value = std::getenv(kCheckpointPathEnv);
  return value ? value : "";
}

}  // namespace

Result<CommandLine> Parse(const std::vector<std::string> &args) {
  CommandLine parsed;
  // Every element is examined as a word, also one just taken as an option's
  // value: the runtime's grammar is not ours to second-guess. The last
  // element is the container id and never the command: a container named
  // "checkpoint" is killed by runc, not checkpointed by us.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &word = args[i];
    const bool has_next = i + 1 < args.size();
    const bool is_id = !has_next;
    if (word == "create") {
      if (!is_id) parsed.word = Word::kCreate;
    } else if (word == "start") {
      if (!is_id) parsed.word = Word::kStart;
    } else if (word == "checkpoint") {
      if (!is_id && !CheckpointPathFromEnv().empty()) parsed.word = Word::kCheckpoint;
    } else if (word == "resume") {
      std::string path = is_id ? "" : CheckpointPathFromEnv();
      if (!path.empty()) {
        parsed.ckptPath = path;
        parsed.word = Word::kResume;
      }
    } else if (word == "--bundle" || word == "-b") {
      if (!has_next) return NewError("--bundle require value");
      parsed.bundle = args[i + 1];
    } else if (word == "--root") {
      if (!has_next) return NewError("--root require value");
      parsed.root = args[i + 1];
    } else if (word == "--image-path") {
      if (!has_next) return NewError("--image-path require value");
      parsed.ckptPath = args[i + 1];
    }
  }
  if (!args.empty()) parsed.containerID = args.back();
  return parsed;
}

bool Marked() {
  const char *mark = std::getenv(kPassThroughEnv);
  return mark != nullptr && *mark != '\0';
}

}  // namespace tavik::passthrough
