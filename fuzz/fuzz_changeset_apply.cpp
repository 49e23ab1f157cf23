// The changeset applier over any byte stream, applied into a scratch root
// with a canary directory beside it: whatever the stream holds, nothing
// outside the root is created, changed or removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fuzz/common.h"
#include "pkg/shim/rootfs/apply.h"

namespace {

const std::string kDir = "/tmp/fuzz-apply";
const std::string kRoot = kDir + "/root";
const std::string kOutside = kDir + "/outside";
const std::string kStream = "/tmp/fuzz-apply-stream.tar";
const std::string kCanary = "canary\n";

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const std::string &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> g_tmp_names;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Device nodes, ownership and modes are applied for real: only in a
  // private /tmp.
  tavik::fuzz::IsolateOrDie();
  std::filesystem::create_directories(kOutside);
  std::filesystem::create_directories(kRoot);
  tavik::fuzz::WriteFileOrDie(kOutside + "/canary", kCanary, 0644);
  tavik::fuzz::WriteFileOrDie(kStream, "", 0600);
  g_tmp_names = Names("/tmp");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::error_code ec;
  std::filesystem::remove_all(kRoot, ec);
  ::mkdir(kRoot.c_str(), 0755);
  tavik::fuzz::WriteFileOrDie(kStream, std::string_view(reinterpret_cast<const char *>(data), size), 0600);

  tavik::Error err = tavik::rootfs::ApplyTarDiff(kStream, kRoot);
  (void)err;  // Refusing is fine; escaping is not.

  tavik::fuzz::Check(ReadAll(kOutside + "/canary") == kCanary, "the canary outside is unchanged");
  struct stat st {};
  tavik::fuzz::Check(::lstat((kOutside + "/canary").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_mode & 07777) == 0644 && st.st_nlink == 1,
                     "the canary keeps its kind, mode and single link");
  tavik::fuzz::Check(Names(kOutside) == std::vector<std::string>{"canary"}, "nothing new beside the canary");
  tavik::fuzz::Check(Names(kDir) == (std::vector<std::string>{"outside", "root"}), "nothing new beside the root");
  tavik::fuzz::Check(::lstat(kRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the root is still a directory");
  tavik::fuzz::Check(Names("/tmp") == g_tmp_names, "nothing new in /tmp");
  return 0;
}
