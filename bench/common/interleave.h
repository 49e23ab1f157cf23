// Interleaved timing of whole commands: each round runs every command once,
// in turn, so drift of a shared machine hits them alike. Prints medians and
// each command's ratio to a reference, pair by pair.
#pragma once

#include <string>
#include <vector>

namespace tavik::bench {

struct Command {
  std::string name;
  std::vector<std::string> argv;  // argv[0] is a path
  std::string cwd;                // empty: inherit
};

struct Timing {
  std::string name;
  std::vector<double> wall_ms;  // one per round
};

// Runs `rounds` rounds after `warmup` uncounted ones; output of the commands
// goes to /dev/null.
std::vector<Timing> RunInterleaved(const std::vector<Command> &commands, int rounds, int warmup);

double Median(std::vector<double> values);

// Median, and ratio to `reference` (median of the per-round ratios).
void PrintTable(const std::vector<Timing> &timings, const std::string &reference);

}  // namespace tavik::bench
