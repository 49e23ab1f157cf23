/*
 * Checks the command line, isolates the host's fixed paths, then hands the build directory and the
 * round count to the benchmark's own entry point.
 */
#include "bench/common/bench_main.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/osutil/osutil.h"
#include "tests/support/host_isolation.h"

namespace tavik::bench {

int RunIsolated(int argc, char **argv, int default_rounds, int (*run)(const std::string &build, int rounds)) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUILD_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (Error err = testing::IsolateHostPaths()) {
    std::fprintf(stderr, "%s: cannot isolate the host's paths: %s\n", osutil::BaseName(argv[0]).c_str(),
                 err.message().c_str());
    return 1;
  }
  // A ROUNDS that atoi cannot read, such as "abc", gives 0 and is raised to 1, as is any negative
  // count.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : default_rounds;
  return run(argv[1], rounds < 1 ? 1 : rounds);
}

}  // namespace tavik::bench
