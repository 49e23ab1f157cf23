// tavikctl list: the checkpoints under the work directory.
#include <cstdio>

#include "cmd/tavikctl/checkpoint_info.h"
#include "cmd/tavikctl/commands.h"

namespace tavik::ctl {
namespace {

// The unit is the largest power of two reached: 1572864 gives "1.5M", 3221225472 gives "3.0G", and
// 512 gives "0.5K". Anything under 1 MiB, zero and negative values included, is shown in K.
std::string Size(std::int64_t bytes) {
  char buf[32];
  // The shift is done in 64 bits; 1 << 20 below fits a plain int.
  if (bytes >= (std::int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1fG", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes >= (1 << 20)) {
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(bytes) / 1024);
  }
  return buf;
}

}  // namespace

int RunList(const std::vector<std::string> &args) {
  Result<Flags> flags = ParseFlags(args, {"work-dir"}, {"json"});
  if (!flags.ok() || !flags->positional.empty()) return Usage("list");
  std::vector<CheckpointInfo> found = FindCheckpoints(WorkDirFlag(*flags));
  if (flags->Has("json")) {
    // The objects are joined by ",\n" inside brackets, so an empty work directory prints "[" and
    // "]" on two lines.
    std::string out = "[";
    for (std::size_t i = 0; i < found.size(); ++i) out += (i ? ",\n" : "\n") + CheckpointJson(found[i]);
    std::printf("%s\n]\n", out.c_str());
    return 0;
  }
  std::printf("%-40s %-24s %-30s %8s %8s %8s  %s\n", "LOCATION", "CONTAINER", "IMAGE", "DUMP", "DIFF", "FROZEN",
              "CREATED");
  for (const CheckpointInfo &c : found) {
    // A location with no manifest is still listed, with a hint, rather than dropped.
    if (!c.manifest) {
      std::printf("%-40s %s\n", c.location.c_str(), "(incomplete: no manifest; remove it or checkpoint into it again)");
      continue;
    }
    const shim::Manifest &m = *c.manifest;
    // frozen_ms uses width 6 plus "ms" to fill the 8-wide FROZEN column.
    std::printf("%-40s %-24s %-30s %8s %8s %6lldms  %s\n", c.location.c_str(), m.container_id.c_str(),
                m.image.empty() ? "-" : m.image.c_str(), Size(c.image_bytes).c_str(), Size(c.diff_bytes).c_str(),
                static_cast<long long>(m.frozen_ms), m.created.empty() ? "-" : m.created.c_str());
  }
  return 0;
}

}  // namespace tavik::ctl
