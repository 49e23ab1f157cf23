// gtest main for tests that use the system's fixed host paths: the whole test
// binary, and every process it starts, runs in a private mount namespace.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/host_isolation.h"

int main(int argc, char **argv) {
  if (tavik::Error err = tavik::testing::IsolateHostPaths()) {
    std::fprintf(stderr, "cannot isolate the host's paths: %s\n", err.message().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
