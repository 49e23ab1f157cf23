// The agent's cost on the runtime path. Compares, in interleaved rounds:
//   - `tavik-agent --version` (pass-through) with a bare static exec wrapper
//     and with `runc --version` itself;
//   - a handled `start` of a container that was not restored (configuration
//     and spec read, then exec) with the bare wrapper running the same start.
// Usage: passthrough_bench AGENT BARE_WRAPPER BUNDLE_DIR [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s AGENT BARE_WRAPPER BUNDLE_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::string agent = argv[1], bare = argv[2], bundle = argv[3];
  int rounds = argc > 4 ? std::atoi(argv[4]) : 200;
  auto runc = tavik::osutil::LookPath("runc");
  if (!runc.ok()) {
    std::fprintf(stderr, "%s\n", runc.error().message().c_str());
    return 1;
  }
  using tavik::bench::Command;
  std::printf("pass-through, %d interleaved rounds\n", rounds);
  auto version = tavik::bench::RunInterleaved(
      {
          Command{"tavik-agent --version", {agent, "--version"}, ""},
          Command{"bare wrapper --version", {bare, "--version"}, ""},
          Command{"runc --version", {*runc, "--version"}, ""},
      },
      rounds, 10);
  tavik::bench::PrintTable(version, "bare wrapper --version");

  std::printf("\nhandled start of a container that was not restored, %d interleaved rounds\n", rounds);
  auto start = tavik::bench::RunInterleaved(
      {
          Command{"tavik-agent start", {agent, "start", "tavik-bench-none"}, bundle},
          Command{"bare wrapper start", {bare, "start", "tavik-bench-none"}, bundle},
      },
      rounds, 10);
  tavik::bench::PrintTable(start, "bare wrapper start");
  return 0;
}
