/*
 * Times external commands through fork and execve, rotating their order round by round, and sums
 * the timings up with medians, per-round ratios and an order-statistic interval. RunInterleaved
 * brackets each timed run with untimed before and after steps, and the summary functions pair
 * vectors by index, so round i of one command is only ever compared with round i of another.
 */
#include "bench/common/interleave.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

extern char **environ;

namespace tavik::bench {
namespace {

struct Run {
  double ms = 0;
  int status = 0;  // the wait status
};

Run RunOnce(const Command &command) {
  std::vector<char *> argv;
  for (const auto &a : command.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The clock starts before fork, so the time includes process creation, exec and the wait, not
  // just the command's own run.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A failed chdir ends the child with 127, the same status as a failed exec, so the caller sees
    // it as an unexpected exit.
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  Run run;
  // waitpid is retried when a signal interrupts it, so the child is always reaped and its wait
  // status kept.
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace

int RunUntimed(const std::vector<std::string> &args, const std::string &cwd) {
  Command command{"", args, cwd};
  return RunOnce(command).status;
}

namespace {

void MustSucceed(const std::vector<std::string> &args, const Command &command, const char *step, int round) {
  if (args.empty()) return;
  int status = RunUntimed(args, command.cwd);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::fprintf(stderr, "%s: the step %s failed with wait status %#x in round %d\n", command.name.c_str(), step, status,
               round);
  std::exit(1);
}

}  // namespace

std::vector<Timing> RunInterleaved(const std::vector<Command> &commands, int rounds, int warmup) {
  std::vector<Timing> timings;
  for (const auto &c : commands) timings.push_back({c.name, {}});
  const std::size_t n = commands.size();
  for (int r = 0; r < warmup + rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      // With three commands the order is 0,1,2 in round 0, then 1,2,0, then 2,0,1, so over any
      // multiple of n rounds each command goes first equally often.
      std::size_t i = (static_cast<std::size_t>(r) + k) % n;
      MustSucceed(commands[i].before, commands[i], "before", r);
      Run run = RunOnce(commands[i]);
      // The after step runs before the timed run's status is checked, so cleanup such as deleting
      // a container happens even for a run that is about to end the program.
      MustSucceed(commands[i].after, commands[i], "after", r);
      if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != commands[i].expect_exit) {
        std::fprintf(stderr, "%s: wait status %#x in round %d, expected exit status %d\n", commands[i].name.c_str(),
                     run.status, r, commands[i].expect_exit);
        std::exit(1);
      }
      // Warm-up rounds are run and checked but not recorded, so wall_ms ends with exactly `rounds`
      // entries, round r at index r - warmup.
      if (r >= warmup) timings[i].wall_ms.push_back(run.ms);
    }
  }
  return timings;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // Taken by value so sorting leaves the caller's vector alone; {4, 1, 3, 2} sorts to 1,2,3,4 and
  // gives (2 + 3) / 2 = 2.5, and an empty input gives 0.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianRatio(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A pair with a zero or negative side is skipped, not counted, so unmeasured rounds do not
    // pull the median toward 0.
    if (a[i] > 0 && b[i] > 0) ratios.push_back(a[i] / b[i]);
  }
  return Median(ratios);
}

Interval MedianInterval(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // Normal approximation of Binomial(n, 1/2): ranks n/2 -+ 1.96 sqrt(n)/2.
  double n = static_cast<double>(values.size());
  double half_width = 1.96 * std::sqrt(n) / 2;
  // For n = 100 the half width is 9.8, so lo = floor(40.2) - 1 = 39 and hi = ceil(59.8) - 1 = 59,
  // the 40th and 60th smallest values; the clamps keep both in range for small n, n = 1 giving 0
  // and 0.
  long lo = std::max(0L, static_cast<long>(std::floor(n / 2 - half_width)) - 1);
  long hi = std::min(static_cast<long>(n) - 1, static_cast<long>(std::ceil(n / 2 + half_width)) - 1);
  return {values[static_cast<std::size_t>(lo)], values[static_cast<std::size_t>(hi)]};
}

void PrintTable(const std::vector<Timing> &timings, const std::string &reference) {
  const Timing *ref = nullptr;
  for (const auto &t : timings) {
    if (t.name == reference) ref = &t;
  }
  std::printf("%-30s %10s %10s %19s %12s\n", "command", "median ms", "ratio", "95% interval", "med/med");
  for (const auto &t : timings) {
    std::vector<double> ratios;
    // With no timing named `reference` the ratios stay empty, so the ratio, interval and med/med
    // columns all print 0.
    for (std::size_t i = 0; ref && i < t.wall_ms.size() && i < ref->wall_ms.size(); ++i) {
      ratios.push_back(t.wall_ms[i] / ref->wall_ms[i]);
    }
    Interval ci = MedianInterval(ratios);
    double of_medians = ref ? Median(t.wall_ms) / Median(ref->wall_ms) : 0;
    std::printf("%-30s %10.3f %9.4fx [%7.4f, %7.4f] %11.4fx  vs %s\n", t.name.c_str(), Median(t.wall_ms),
                Median(ratios), ci.low, ci.high, of_medians, reference.c_str());
  }
}

}  // namespace tavik::bench
