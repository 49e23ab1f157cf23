#include "bench/common/interleave.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

extern char **environ;

namespace tavik::bench {
namespace {

double RunOnce(const Command &command) {
  std::vector<char *> argv;
  for (const auto &a : command.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<Timing> RunInterleaved(const std::vector<Command> &commands, int rounds, int warmup) {
  std::vector<Timing> timings;
  for (const auto &c : commands) timings.push_back({c.name, {}});
  for (int r = 0; r < warmup + rounds; ++r) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      double ms = RunOnce(commands[i]);
      if (r >= warmup) timings[i].wall_ms.push_back(ms);
    }
  }
  return timings;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintTable(const std::vector<Timing> &timings, const std::string &reference) {
  const Timing *ref = nullptr;
  for (const auto &t : timings) {
    if (t.name == reference) ref = &t;
  }
  std::printf("%-40s %12s %14s\n", "command", "median ms", "ratio");
  for (const auto &t : timings) {
    std::vector<double> ratios;
    for (std::size_t i = 0; ref && i < t.wall_ms.size() && i < ref->wall_ms.size(); ++i) {
      ratios.push_back(t.wall_ms[i] / ref->wall_ms[i]);
    }
    std::printf("%-40s %12.3f %11.4fx %s\n", t.name.c_str(), Median(t.wall_ms), Median(ratios),
                ref ? ("vs " + reference).c_str() : "");
  }
}

}  // namespace tavik::bench
