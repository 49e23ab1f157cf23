// The agent's cost on the runtime path. Compares, in interleaved rounds:
//   - `tavik-agent --version` (pass-through) with a bare static exec wrapper
//     and with `runc --version` itself;
//   - a handled `start` of a container that was not restored (configuration
//     and spec read, then exec) with the bare wrapper running the same start.
// Before timing, each command runs once with its output kept: the agent must
// answer exactly as the bare wrapper does (same status, same output), and
// every timed run must end with that status.
// Usage: passthrough_bench AGENT BARE_WRAPPER BUNDLE_DIR [ROUNDS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"

extern char **environ;

namespace {

using tavik::bench::Command;

struct Outcome {
  int status = -1;
  std::string output;
};

// One run with standard output and error collected.
Outcome Probe(const Command &command) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char *> argv;
    for (const auto &a : command.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// The agent's answer must be the bare wrapper's; both then must keep it.
void SameAnswer(Command &agent, Command &bare) {
  Outcome a = Probe(agent), b = Probe(bare);
  if (a.status != b.status || a.output != b.output) {
    std::fprintf(stderr, "%s answers differently from %s:\n--- status %d\n%s--- status %d\n%s", agent.name.c_str(),
                 bare.name.c_str(), a.status, a.output.c_str(), b.status, b.output.c_str());
    std::exit(1);
  }
  agent.expect_exit = bare.expect_exit = b.status;
}

}  // namespace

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
  std::printf("pass-through, %d interleaved rounds\n", rounds);
  Command agent_version{"tavik-agent --version", {agent, "--version"}, ""};
  Command bare_version{"bare wrapper --version", {bare, "--version"}, ""};
  SameAnswer(agent_version, bare_version);
  if (agent_version.expect_exit != 0) {
    std::fprintf(stderr, "runc --version fails\n");
    return 1;
  }
  auto version = tavik::bench::RunInterleaved(
      {agent_version, bare_version, Command{"runc --version", {*runc, "--version"}, ""}}, rounds, 10);
  tavik::bench::PrintTable(version, "bare wrapper --version");
  tavik::bench::PrintTable(version, "runc --version");

  std::printf("\nhandled start of a container that was not restored, %d interleaved rounds\n", rounds);
  Command agent_start{"tavik-agent start", {agent, "start", "tavik-bench-none"}, bundle};
  Command bare_start{"bare wrapper start", {bare, "start", "tavik-bench-none"}, bundle};
  SameAnswer(agent_start, bare_start);
  auto start = tavik::bench::RunInterleaved({agent_start, bare_start}, rounds, 10);
  tavik::bench::PrintTable(start, "bare wrapper start");
  return 0;
}
