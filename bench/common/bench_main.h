// The start the container benchmarks share: "BUILD_DIR [ROUNDS]" read from
// the command line, the host's fixed paths isolated in a private mount
// namespace, then the benchmark itself.
#pragma once

#include <string>

namespace tavik::bench {

// Runs `run(build, rounds)` with ROUNDS (at least 1) defaulting to
// `default_rounds`; exits 2 on a usage error and 1 when the host's paths
// cannot be isolated.
int RunIsolated(int argc, char **argv, int default_rounds, int (*run)(const std::string &build, int rounds));

}  // namespace tavik::bench
