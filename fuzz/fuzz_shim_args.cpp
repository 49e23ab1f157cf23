// The agent's command line: any argument vector parses into shimArgs or a
// clean error; a handler is chosen exactly when a word that is not the
// container id names it (checkpoint and resume only with the location set).
// Input: the first byte chooses whether TAVIK_CHECKPOINT_PATH is set, the
// rest is the argument vector with NUL between the words.
#include <cstdlib>

#include "fuzz/common.h"
#include "pkg/shim/checkpoint.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/start.h"

namespace {

bool IsValueFlag(const std::string &word) {
  return word == "--bundle" || word == "-b" || word == "--root" || word == "--image-path";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const bool location_set = data[0] & 1;
  if (location_set) {
    ::setenv("TAVIK_CHECKPOINT_PATH", "/tmp/fuzz-location", 1);
  } else {
    ::unsetenv("TAVIK_CHECKPOINT_PATH");
  }
  std::vector<std::string> args = tavik::fuzz::SplitAtNul(data + 1, size - 1);

  auto parsed = tavik::shim::initShimArgs(args);
  bool dangling_flag = !args.empty() && IsValueFlag(args.back());
  tavik::fuzz::Check(parsed.ok() != dangling_flag, "an error exactly when the last word is a flag without value");
  if (!parsed.ok()) return 0;

  tavik::fuzz::Check(parsed->containerID == (args.empty() ? "" : args.back()), "the container id is the last word");
  // The contract: a word selects its handler only when it is not the
  // container id, and checkpoint and resume only with the location set.
  bool commands[2][4] = {};  // [word can select][create start checkpoint resume]
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_id = i + 1 == args.size();
    const char *words[] = {"create", "start", "checkpoint", "resume"};
    for (int w = 0; w < 4; ++w) {
      if (args[i] == words[w]) commands[!is_id && (w < 2 || location_set)][w] = true;
    }
  }
  const tavik::shim::execCmd handlers[] = {tavik::shim::screate, tavik::shim::sstart, tavik::shim::scheckpoint,
                                           tavik::shim::sresume};
  bool any = false;
  for (int w = 0; w < 4; ++w) {
    any = any || commands[1][w];
    if (parsed->cmd == handlers[w]) tavik::fuzz::Check(commands[1][w], "a handler only for a word that may select it");
  }
  tavik::fuzz::Check((parsed->cmd != nullptr) == any, "pass-through exactly when no word may select a handler");
  return 0;
}
