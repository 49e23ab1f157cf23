/*
 * Builds each child through posix_spawn: attributes empty the signal mask, reset every disposition
 * and may give the child a group of its own, while file actions point its standard streams at the
 * null device or a caller's descriptor and close the rest. The environment is first reduced to one
 * entry per name. The short Spawn form fills SpawnOptions and hands on to the full one, and
 * WaitError and ExitCode read a waitpid status.
 */
#include "pkg/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

#include "pkg/osutil/scope_exit.h"

namespace tavik::process {
namespace {

// sigdescr_np gives the C library's description, for SIGSEGV "Segmentation fault"; only an
// upper-case ASCII first letter is lowered, giving the "segmentation fault" that follows "signal:
// ". A signal without a description comes out as "signal N".
std::string SignalText(int sig) {
  const char *descr = sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text(descr);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// Walks from the end so that the first sighting of a name is its last occurrence, then reverses
// the kept entries back into order. For {"A=1", "B=2", "A=3"} the walk keeps "A=3" and "B=2" and
// skips "A=1", and the result is {"B=2", "A=3"}. An entry with no '=' uses its whole text as the
// name.
std::vector<std::string> DedupEnv(const std::vector<std::string> &env) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> reversed;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string key = it->substr(0, it->find('='));
    if (!seen.insert(key).second) continue;
    reversed.push_back(*it);
  }
  return {reversed.rbegin(), reversed.rend()};
}

Result<pid_t> Spawn(const std::string &path, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const SpawnOptions &options) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Attribute and action objects are destroyed on every return, the failing one after posix_spawn
  // included.
  osutil::ScopeExit destroy_attr([&attr] { posix_spawnattr_destroy(&attr); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  osutil::ScopeExit destroy_actions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  // The daemon blocks SIGINT and SIGTERM in every thread and the agent
  // handles them during a checkpoint: the child starts with a clean slate.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_group) {
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  switch (options.output) {
    case Output::kNull:
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      // Actions run in order, so descriptor 2 copies descriptor 1 only after 1 points at the null
      // device or at output_fd.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case Output::kCapture:
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, options.output_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case Output::kShare:
      break;
  }
  // Sockets of HTTP clients, the pid file lock and anything else the daemon
  // holds must not reach the child, whatever their close-on-exec flag says.
  if (options.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char *> c_argv;
  for (const auto &a : argv) c_argv.push_back(const_cast<char *>(a.c_str()));
  c_argv.push_back(nullptr);
  // envp points into these strings, so deduped must live until posix_spawn returns.
  std::vector<std::string> deduped = DedupEnv(env);
  std::vector<char *> envp;
  for (const auto &e : deduped) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, c_argv.data(), envp.data());
  // posix_spawn reports failure through its return value, not errno, so rc is passed on as the
  // cause.
  if (rc != 0) return SysError("fork/exec", path, rc);
  return pid;
}

Result<pid_t> Spawn(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env,
                    int output_fd) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.output = output_fd < 0 ? Output::kNull : Output::kCapture;
  options.output_fd = output_fd;
  options.new_group = true;
  return Spawn(name, argv, env, options);
}

Error WaitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return NewError(text);
  }
  // A status that is neither an exit nor a death by signal, such as a stop, ends up here.
  return Errorf("unknown wait status %d", status);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace tavik::process
