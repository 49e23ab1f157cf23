// The agent's cost on the runtime path. Compares, in interleaved rounds:
//   - `tavik-agent --version` (pass-through) with a bare static exec wrapper
//     and with `runc --version` itself;
//   - a handled `start` of a container that was not restored (configuration
//     and spec read, then exec) with the bare wrapper running the same start.
//     Each start starts a container that runc has just created from the
//     bundle (untimed), so both sides time runc's real start, not its error
//     path; the container is deleted after each run.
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
  auto probe = [](const Command &c) {
    if (!c.before.empty()) tavik::bench::RunUntimed(c.before, c.cwd);
    Outcome out = Probe(c);
    if (!c.after.empty()) tavik::bench::RunUntimed(c.after, c.cwd);
    return out;
  };
  Outcome a = probe(agent), b = probe(bare);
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
  auto started = [&](const std::string &name, const std::string &binary, const std::string &id) {
    return Command{name,
                   {binary, "start", id},
                   bundle,
                   0,
                   {*runc, "create", "--bundle", bundle, id},
                   {*runc, "delete", "--force", id}};
  };
  Command agent_start = started("tavik-agent start", agent, "tavik-bench-agent");
  Command bare_start = started("bare wrapper start", bare, "tavik-bench-bare");
  SameAnswer(agent_start, bare_start);
  if (agent_start.expect_exit != 0) {
    std::fprintf(stderr, "runc start of a created container fails\n");
    return 1;
  }
  auto start = tavik::bench::RunInterleaved({agent_start, bare_start}, rounds, 10);
  tavik::bench::PrintTable(start, "bare wrapper start");
  return 0;
}
