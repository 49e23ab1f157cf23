// The agent's command line: any argument vector parses into shimArgs or a
// clean error, and only the handled subcommands ever leave pass-through.
// Input: the first byte chooses whether TAVIK_CHECKPOINT_PATH is set, the
// rest is the argument vector with NUL between the words.
#include <cstdlib>

#include "fuzz/common.h"
#include "pkg/shim/shim.h"

namespace {

bool IsValueFlag(const std::string &word) {
  return word == "--bundle" || word == "-b" || word == "--root" || word == "--image-path";
}

bool IsHandled(const std::string &word) {
  return word == "create" || word == "start" || word == "checkpoint" || word == "resume";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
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
  bool handled = false;
  for (const auto &word : args) handled = handled || IsHandled(word);
  tavik::fuzz::Check(parsed->cmd == nullptr || handled, "no handler without a handled subcommand");
  return 0;
}
