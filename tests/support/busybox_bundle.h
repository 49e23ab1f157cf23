// An OCI bundle made from Debian's busybox-static for tests that run real
// containers with runc: `runc spec` adjusted for a detached, terminal-less
// container, and a root file system holding only /bin/busybox and links to
// it.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::testing {

// Counts up every 50 ms into /count of the container's root file system,
// written beside and renamed, so a reader never sees a half-written number.
inline constexpr char kCounterLoop[] =
    "i=0; while :; do i=$((i+1)); echo $i > /count.tmp; mv /count.tmp /count; sleep 0.05; done";

struct BundleMount {
  std::string destination, type, source;
  std::vector<std::string> options;
};

struct BundleOptions {
  // The container's command, run by busybox sh; the counter loop by default.
  std::string script = kCounterLoop;
  std::vector<std::string> env;     // added to process.env
  std::vector<BundleMount> mounts;  // added to the spec's mounts
};

// Makes `dir` (created when missing) a bundle: config.json and rootfs/.
Error MakeBusyboxBundle(const std::string &dir, const BundleOptions &options = {});

// The number in rootfs/count of a bundle running the counter loop; -1 when
// there is none yet.
long ReadCounter(const std::string &bundle);

// Waits (at most `timeout_s`) until the counter exceeds `value`; returns the
// last value seen.
long WaitCounterAbove(const std::string &bundle, long value, double timeout_s = 10);

// The same for any file a counter writes: the number in `path`, -1 when there
// is none; and the wait until it exceeds `value`.
long ReadNumber(const std::string &path);
long WaitNumberAbove(const std::string &path, long value, double timeout_s = 10);

}  // namespace tavik::testing
