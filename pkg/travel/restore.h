// A container created from a checkpoint that may come from another host:
// from a location on this host, or from an image reference (pulled through
// containerd when it is not here, unpacked into a location under the work
// directory and checked file by file). Before anything is unpacked or
// created, the checks of preflight.h run; the create itself is containerd's
// `ctr run` with the checkpoint named in the container's environment, which
// the agent turns into a restore.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/layout/layout.h"
#include "pkg/travel/containerd_cli.h"

namespace tavik::travel {

struct RestoreOptions {
  // An empty namespace means the one the checkpoint was taken in (for a
  // location) or containerd's default (for an image reference).
  Containerd containerd;
  std::string source;  // an image reference or a location
  std::string name;    // the new container's id
  std::string image;   // the container's image, when the checkpoint does not name it
  std::string work_dir = layout::kWorkDirDefault;
  std::string containerd_root = "/var/lib/containerd";
  // The program containerd's shim runs in runc's place; empty: tavik-agent
  // from PATH when it is there, else the shim's own choice.
  std::string runc_binary;
  bool plain_http = false;        // registries on plain HTTP (a local one)
  bool pull = false;              // fetch the reference even when it is here
  std::vector<std::string> args;  // the container's command, when given
};

// A source that names a directory (absolute, relative with "./" or "../",
// or existing) is a location; anything else is an image reference.
bool IsLocation(const std::string &source);

// Where a checkpoint image with manifest digest `digest` is unpacked.
std::string UnpackedLocation(const std::string &work_dir, const std::string &digest);

// Restores; returns the location the container was created from.
Result<std::string> RestoreContainer(const RestoreOptions &options);

// Makes the image of the checkpoint at `location` in containerd's store
// under `ref`. The container's image, when the manifest does not name it,
// is asked of containerd (the container may still be there).
Error MakeCheckpointImage(const Containerd &containerd, const std::string &location, const std::string &ref);

}  // namespace tavik::travel
