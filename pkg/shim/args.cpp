// The agent's command line mapped to its handlers, and the choice of the
// runtime state root.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/shim/checkpoint.h"
#include "pkg/shim/config.h"
#include "pkg/shim/passthrough/passthrough.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/start.h"

namespace tavik::shim {

Result<shimArgs> initShimArgs(const std::vector<std::string> &args) {
  auto line = passthrough::Parse(args);
  if (!line.ok()) return line.error();
  shimArgs parsed;
  switch (line->word) {
    case passthrough::Word::kNone:
      break;
    case passthrough::Word::kCreate:
      parsed.cmd = screate;
      break;
    case passthrough::Word::kStart:
      parsed.cmd = sstart;
      break;
    case passthrough::Word::kCheckpoint:
      parsed.cmd = scheckpoint;
      break;
    case passthrough::Word::kResume:
      parsed.cmd = sresume;
      break;
  }
  parsed.bundle = std::move(line->bundle);
  parsed.containerID = std::move(line->containerID);
  parsed.ckptPath = std::move(line->ckptPath);
  parsed.root = std::move(line->root);
  parsed.commandLine = args;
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
