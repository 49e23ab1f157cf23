/*
 * Runs a command in its own process group with pipes on all three standard streams, writes the
 * input, collects both outputs with poll until each reaches end of file, then waits for the exit,
 * all within one deadline. On time-out the whole group gets SIGKILL and the status stays -1.
 */
#include "tests/support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

extern char **environ;

namespace tavik::testing {
namespace {

// Merges the test's environment with options.env by name: a later entry replaces the value but
// keeps the first position, so PATH=/a, HOME=/h plus HOME=/x, FOO=1 gives PATH=/a, HOME=/x, FOO=1.
// An entry with no '=' is named by the whole string.
std::vector<std::string> MergedEnv(const CommandOptions &options) {
  std::map<std::string, std::string> by_name;
  std::vector<std::string> order;
  auto add = [&](const std::string &entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!by_name.count(name)) order.push_back(name);
    by_name[name] = entry;
  };
  if (options.inherit_env) {
    for (char **e = environ; *e; ++e) add(*e);
  }
  for (const auto &entry : options.env) add(entry);
  std::vector<std::string> env;
  for (const auto &name : order) env.push_back(by_name[name]);
  return env;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string> &argv, const CommandOptions &options) {
  CommandResult result;
  int out[2], err[2], in[2];
  // Close-on-exec keeps the parent's pipe ends out of the program; dup2 in the child clears the
  // flag on the copies at 0, 1 and 2. A failure here returns with status -1.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) return result;
  std::vector<std::string> env = MergedEnv(options);
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  // The child sets environ to the merged list before execvp, so the PATH search uses the merged
  // PATH.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::environ = cenv.data();
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // Closing the write end afterwards gives the child end of file on its standard input.
  if (!options.input.empty()) {
    ssize_t n = ::write(in[1], options.input.data(), options.input.size());
    (void)n;
  }
  ::close(in[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_s);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again, with the time left recomputed.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  if (result.timed_out) {
    ::waitpid(pid, &wstatus, 0);
    return result;
  }
  // Output closed; the child itself may still linger (a daemon that kept no
  // copy of the pipes): wait for it within the same deadline.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return result;
    }
    ::usleep(2000);
  }
  // A normal exit gives its code; death by a signal gives 128 plus the signal, so SIGKILL yields
  // 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace tavik::testing
