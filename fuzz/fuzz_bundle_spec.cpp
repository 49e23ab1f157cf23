// A bundle's "config.json" and the environment lookup over any content.
// Input: the first byte is the length of the variable name looked up, the
// name follows, the rest is the file.
#include <sys/stat.h>

#include <algorithm>

#include "fuzz/common.h"
#include "pkg/shim/spec.h"

namespace {
const std::string kBundle = "/tmp/fuzz-bundle";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Failures are logged through the process-wide logger.
  tavik::fuzz::IsolateOrDie();
  ::mkdir(kBundle.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t name_size = std::min<std::size_t>(data[0], size - 1);
  std::string name(reinterpret_cast<const char *>(data + 1), name_size);
  std::string_view text(reinterpret_cast<const char *>(data + 1 + name_size), size - 1 - name_size);
  tavik::fuzz::WriteFileOrDie(kBundle + "/config.json", text, 0600);

  auto spec = tavik::shim::readOCIConfig(kBundle);
  if (!spec.ok()) {
    tavik::fuzz::Check(!spec.error().message().empty(), "an error has a text");
    return 0;
  }
  std::string value = tavik::shim::getEnvFromSpec(*spec, name);
  if (value.empty()) return 0;
  // A value comes from an entry of exactly that name, the first one.
  bool found = false;
  for (const auto &entry : spec->env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || entry.compare(0, eq, name) != 0 || eq != name.size()) continue;
    found = entry.substr(eq + 1) == value;
    break;
  }
  tavik::fuzz::Check(found, "the value is that of the first entry with the name");
  return 0;
}
