#include "pkg/shim/runtime/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::runtime {
namespace {

using osutil::UniqueFd;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t *get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char *> CArray(const std::vector<std::string> &items) {
  std::vector<char *> out;
  out.reserve(items.size() + 1);
  for (const auto &item : items) out.push_back(const_cast<char *>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

ChildExit Wait(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return {255, 0};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {255, 0};
}

}  // namespace

Result<ChildExit> RunChild(std::string_view name, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, std::string *captured) {
  // The agent may be installed as "runc" ahead of the real one.
  auto path = osutil::LookPathSkippingSelf(name);
  if (!path.ok()) return path.error();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> c_argv = CArray(argv);
  std::vector<char *> c_env = CArray(env);

  SpawnActions actions;
  UniqueFd read_end, write_end;
  if (captured != nullptr) {
    int fds[2];
    // Close-on-exec keeps both ends out of the child except as its 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", "");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), nullptr, c_argv.data(), c_env.data());
  if (rc != 0) return SysError("fork/exec", *path, rc);

  if (captured != nullptr) {
    // Our copy of the write end must go, or the read below never sees the end.
    write_end.reset();
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        captured->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  return Wait(pid);
}

std::vector<std::string> DedupEnv(const std::vector<std::string> &env) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> reversed;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) reversed.push_back(*it);
  }
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace tavik::runtime
