/*
 * Starts a program in a process group of its own with its output appended to a log, and takes it
 * down again: StopLogged signals the child, then kills the group that the child's setpgid made.
 */
#include "tests/support/logged_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "pkg/process/spawn.h"

namespace tavik::testing {

pid_t StartLogged(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> args = argv, vars = process::DedupEnv(env);
  std::vector<char *> cargv, cenv;
  // Copies are made so that data() yields the writable char pointers that execve takes, and all of
  // it is ready before the fork.
  for (std::string &a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string &e : vars) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  if (std::freopen(log.c_str(), "a", stdout) != nullptr) ::dup2(::fileno(stdout), 2);
  ::execve(cargv[0], cargv.data(), cenv.data());
  ::_exit(127);
}

void StopLogged(pid_t &pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Ends once the child is reaped or the grace runs out; the group SIGKILL follows either way, for
  // any descendants.
  while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  pid = -1;
}

}  // namespace tavik::testing
