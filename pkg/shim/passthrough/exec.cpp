// The exec of the real runtime: one PATH search that compares each
// candidate's device and inode with this program's own, one resolution of
// the found path, one execve.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/osutil/osutil.h"
#include "pkg/shim/passthrough/passthrough.h"

namespace tavik::passthrough {

Error ExecRuntime(const std::string &name, const std::vector<std::string> &args, char *const *envp) {
  // Installed as "runc" in a directory that comes first on the shim's PATH,
  // the agent would otherwise find itself and exec itself for ever.
  auto found = osutil::LookPathSkippingSelf(name.empty() ? "runc" : name);
  if (!found.ok()) return Errorf("failed to find the path of runtime: %v", found.error());
  char resolved[PATH_MAX];
  if (::realpath(found->c_str(), resolved) == nullptr) {
    return Errorf("failed to find realpath of runtime %v", SysError("lstat", *found));
  }
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(resolved);
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char *>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execve(resolved, argv.data(), envp);
  return Errorf("failed to exec runtime: %v", ErrnoText(errno));
}

[[noreturn]] void Fail(const std::string &text) {
  (void)osutil::WriteAll(STDERR_FILENO, text, "");
  ::_exit(1);
}

}  // namespace tavik::passthrough
