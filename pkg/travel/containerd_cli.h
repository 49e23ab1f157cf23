// containerd through its own client, ctr: image import, content fetch and
// read, and container creation. ctr already speaks every containerd API a
// move needs (content, images, leases, transfers from registries, with
// digests checked as content is written), so a checkpoint travels with
// containerd's own machinery.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::travel {

inline constexpr char kDefaultContainerdAddress[] = "/run/containerd/containerd.sock";
inline constexpr char kDefaultNamespace[] = "default";

struct Containerd {
  std::string address = kDefaultContainerdAddress;
  std::string ns = kDefaultNamespace;
};

// Runs `ctr --address A --namespace N args...` and returns its standard
// output; a failure carries the command and the last line ctr wrote on
// standard error.
Result<std::string> Ctr(const Containerd &containerd, const std::vector<std::string> &args);

// The same with ctr's standard input fed by `produce`, which writes to the
// descriptor it is given. The producer's own error comes first.
Error CtrWithInput(const Containerd &containerd, const std::vector<std::string> &args,
                   const std::function<Error(int fd)> &produce);

// The same with ctr's standard output read by `consume` from the
// descriptor it is given. The consumer's own error comes first.
Error CtrWithOutput(const Containerd &containerd, const std::vector<std::string> &args,
                    const std::function<Error(int fd)> &consume);

}  // namespace tavik::travel
