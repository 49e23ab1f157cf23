// Interleaved timing of whole commands: each round runs every command once,
// in turn, so drift of a shared machine hits them alike; the command that
// goes first changes from round to round, so none always meets a cold (or a
// warm) cache. Prints medians and each command's ratio to a reference, pair
// by pair, with a confidence interval.
#pragma once

#include <string>
#include <vector>

namespace tavik::bench {

struct Command {
  std::string name;
  std::vector<std::string> argv;  // argv[0] is a path
  std::string cwd;                // empty: inherit
  // The wait status every run must end with (exit status 0 by default): a
  // command that fails early must not be timed as a fast success.
  int expect_exit = 0;
  // Run untimed before and after every timed run (empty: none), each of
  // which must succeed; for example to create the container that a timed
  // `start` starts, and to delete it again.
  std::vector<std::string> before = {}, after = {};
};

struct Timing {
  std::string name;
  std::vector<double> wall_ms;  // one per round
};

// Runs `rounds` rounds after `warmup` uncounted ones; output of the commands
// goes to /dev/null. Ends the program with status 1 when a run does not
// exit with its command's expected status.
std::vector<Timing> RunInterleaved(const std::vector<Command> &commands, int rounds, int warmup);

// Runs argv to its end, untimed, with its output discarded (in `cwd` when
// not empty); returns its wait status.
int RunUntimed(const std::vector<std::string> &argv, const std::string &cwd);

double Median(std::vector<double> values);

// The median of the per-round ratios a[i] / b[i], over the rounds in which
// both were measured (above 0); 0 when there is none.
double MedianRatio(const std::vector<double> &a, const std::vector<double> &b);

// A distribution-free 95% confidence interval for the median of `values`
// (order statistics of the binomial): {low, high}.
struct Interval {
  double low = 0, high = 0;
};
Interval MedianInterval(std::vector<double> values);

// Median, and ratio to `reference`: median of the per-round ratios with its
// 95% interval, and the ratio of the medians.
void PrintTable(const std::vector<Timing> &timings, const std::string &reference);

}  // namespace tavik::bench
