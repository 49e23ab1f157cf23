// The command line of the tmpfs archiver: CRIU's two calls are answered
// here, every other one goes to the system's tar as it was given.
#include "pkg/shim/criu_gate/tmpfs_tar.h"

#include <archive.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kSystemTars[] = {"/usr/bin/tar", "/bin/tar"};

[[noreturn]] void ExecSystemTar(char **argv) {
  for (const char *tar : kSystemTars) {
    argv[0] = const_cast<char *>(tar);
    ::execv(tar, argv);
  }
  std::perror("exec tar");
  ::_exit(127);
}

// The options of CRIU's calls (criu/filesystems.c), besides --directory.
// An option outside its call's list is not ours to answer.
const std::vector<std::string> kCreateOptions = {
    "--create",      "--gzip",   "--no-unquote",    "--no-wildcards",        "--one-file-system",
    "--check-links", "--sparse", "--numeric-owner", "--preserve-permissions"};
const std::vector<std::string> kExtractOptions = {"--extract", "--gzip", "--no-unquote", "--no-wildcards"};

enum class Call { kOther, kCreate, kExtract };

bool Has(const std::vector<std::string> &list, const std::string &arg) {
  for (const std::string &item : list) {
    if (item == arg) return true;
  }
  return false;
}

// Which of CRIU's calls `argv` is, and its directory.
Call Parse(int argc, char **argv, std::string &dir) {
  std::vector<std::string> options, members;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--directory" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg.rfind("-", 0) == 0) {
      options.push_back(arg);
    } else {
      members.push_back(arg);
    }
  }
  auto all_in = [&options](const std::vector<std::string> &list) {
    for (const std::string &option : options) {
      if (!Has(list, option)) return false;
    }
    return Has(options, "--gzip");
  };
  if (dir.empty()) return Call::kOther;
  if (Has(options, "--create") && all_in(kCreateOptions) && members == std::vector<std::string>{"."}) {
    return Call::kCreate;
  }
  if (Has(options, "--extract") && all_in(kExtractOptions) && members.empty()) return Call::kExtract;
  return Call::kOther;
}

}  // namespace

namespace tavik::tmpfs_tar {

int Fail(archive *a, const std::string &what) {
  const char *reason = a != nullptr ? archive_error_string(a) : std::strerror(errno);
  std::fprintf(stderr, "tmpfs tar: %s: %s\n", what.c_str(), reason != nullptr ? reason : "failed");
  return 2;
}

}  // namespace tavik::tmpfs_tar

int main(int argc, char **argv) {
  std::string dir;
  switch (Parse(argc, argv, dir)) {
    case Call::kCreate:
      return tavik::tmpfs_tar::CreateArchive(dir);
    case Call::kExtract:
      return tavik::tmpfs_tar::ExtractArchive(dir);
    case Call::kOther:
      break;
  }
  ExecSystemTar(argv);
}
