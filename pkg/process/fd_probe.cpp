// Test helper: writes what a child started by the runner sees into the
// file named by its first argument: its open descriptors with their
// targets, whether it leads its own process group, its blocked signals and
// its environment.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::ostringstream out;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  int own = ::dirfd(dir);
  while (struct dirent *e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::stoi(e->d_name);
    if (fd == own) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out << "fd " << fd << " " << (n > 0 ? target : "?") << "\n";
  }
  ::closedir(dir);
  out << "pgrp_is_self " << (::getpgrp() == ::getpid()) << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) out << "sigblk " << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
  }
  for (char **e = environ; *e; ++e) out << "env " << *e << "\n";
  std::ofstream(argv[1]) << out.str();
  return 0;
}
