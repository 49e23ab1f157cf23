// The agent's configuration reader over any file content: a clean error or
// a configuration, never a crash, never more than the size limit read.
#include <cstring>

#include "fuzz/common.h"
#include "pkg/shim/config.h"

namespace {
const std::string kPath = "/tmp/fuzz-agent-config.json";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader logs to the agent's fixed log file.
  tavik::fuzz::IsolateOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  tavik::fuzz::WriteFileOrDie(kPath, std::string_view(reinterpret_cast<const char *>(data), size), 0600);
  tavik::shim::ShimConfig &config = tavik::shim::Config();
  config = {};
  tavik::Error err = tavik::shim::initAgentConfig(kPath);
  // Every field holds a value, whatever the outcome.
  tavik::fuzz::Check(!config.EngineName.empty() && !config.EngineSocket.empty() && !config.RuntimeBinary.empty() &&
                         !config.RuntimeRoot.empty(),
                     "defaults fill every field");
  if (err) {
    tavik::fuzz::Check(!err.message().empty(), "an error has a text");
    return 0;
  }
  if (!config.checkAndFormat()) {
    tavik::fuzz::Check(config.EngineSocket[0] == '/' && config.RuntimeRoot[0] == '/', "checked paths are absolute");
    tavik::fuzz::Check(
        config.EngineName.find('/') == std::string::npos && config.RuntimeBinary.find('/') == std::string::npos,
        "checked names hold no slash");
  }
  return 0;
}
