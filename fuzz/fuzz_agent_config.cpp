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

namespace {

struct Outcome {
  std::string error;
  tavik::shim::ShimConfig config;
};

Outcome Read(std::string_view content) {
  tavik::fuzz::WriteFileOrDie(kPath, content, 0600);
  tavik::shim::ShimConfig &config = tavik::shim::Config();
  config = {};
  tavik::Error err = tavik::shim::initAgentConfig(kPath);
  return {err ? err.message() : "", config};
}

bool Same(const tavik::shim::ShimConfig &a, const tavik::shim::ShimConfig &b) {
  return a.EngineName == b.EngineName && a.EngineSocket == b.EngineSocket && a.RuntimeBinary == b.RuntimeBinary &&
         a.RuntimeRoot == b.RuntimeRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char *>(data), size);
  // Nothing past the size limit is read: the file cut at the limit gives
  // the very same outcome. Only the file's size is looked at, so a value
  // still open at the limit is "size great than limit" for the longer
  // file where the cut one is truncated JSON.
  if (size > tavik::shim::kAgentConfigSizeLimit) {
    Outcome cut = Read(content.substr(0, tavik::shim::kAgentConfigSizeLimit));
    Outcome whole = Read(content);
    const bool over_limit_instead_of_cut = whole.error == tavik::Sprintf("agent config file size great than limit: %d",
                                                                         tavik::shim::kAgentConfigSizeLimit) &&
                                           cut.error.find(" is truncated JSON: ") != std::string::npos;
    tavik::fuzz::Check((whole.error == cut.error || over_limit_instead_of_cut) && Same(whole.config, cut.config),
                       "bytes past the size limit change nothing");
  }
  tavik::fuzz::WriteFileOrDie(kPath, content, 0600);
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
