// The agent's command-line grammar and the choice of the runtime state root.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/shim/checkpoint.h"
#include "pkg/shim/config.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/start.h"

namespace tavik::shim {
namespace {

// Read anew at each command word; set but empty counts as unset.
std::string CheckpointPathFromEnv() {
  const char *value = std::getenv(kCheckpointPathEnv);
  return value ? value : "";
}

}  // namespace

Result<shimArgs> initShimArgs(const std::vector<std::string> &args) {
  shimArgs parsed;
  // Every element is examined as a word, also one just taken as an option's
  // value: the runtime's grammar is not ours to second-guess. The last
  // element is the container id and never the command: a container named
  // "checkpoint" is killed by runc, not checkpointed by us.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &word = args[i];
    const bool has_next = i + 1 < args.size();
    const bool is_id = !has_next;
    if (word == "create") {
      if (!is_id) parsed.cmd = screate;
    } else if (word == "start") {
      if (!is_id) parsed.cmd = sstart;
    } else if (word == "checkpoint") {
      if (!is_id && !CheckpointPathFromEnv().empty()) parsed.cmd = scheckpoint;
    } else if (word == "resume") {
      std::string path = is_id ? "" : CheckpointPathFromEnv();
      if (!path.empty()) {
        parsed.ckptPath = path;
        parsed.cmd = sresume;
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

void shimArgs::updateRoot() {
  if (!root.empty()) return;
  const std::string &base = Config().RuntimeRoot;
  struct stat st {};
  if (::stat((base + "/" + containerID).c_str(), &st) == 0) {
    root = base;
    return;
  }
  root = base + "/default";
  if (::stat((root + "/" + containerID).c_str(), &st) != 0 && errno == ENOENT) {
    // Not under containerd's default namespace either: assume a Kubernetes
    // container, whose state the CRI plugin keeps under its own namespace.
    root = base + "/" + kCRINamespace;
  }
}

}  // namespace tavik::shim
