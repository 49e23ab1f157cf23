// Resolution below a root, by openat2 and by the component walk alike: the
// same directory for every path, nothing made or reached outside.
#include "pkg/shim/rootfs/in_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavik::rootfs {
namespace {

namespace fs = std::filesystem;

// The directory an O_PATH descriptor stands for, relative to `root`.
std::string Where(int fd, const std::string &root) {
  std::error_code ec;
  // The kernel's path for the descriptor. The error is swallowed, so a failed read yields "OUTSIDE
  // ".
  std::string real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (real == root) return "/";
  // A prefix test; the trailing slash keeps a sibling such as root+"x" from matching.
  if (real.rfind(root + "/", 0) == 0) return real.substr(root.size());
  return "OUTSIDE " + real;
}

TEST(OpenDirInRoot, ResolvesAsIfTheRootWereSlash) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/root", outside = tmp.path() + "/outside";
  fs::create_directories(root + "/a/b");
  fs::create_directories(outside + "/x");
  // abs points at the absolute outside path, which inside the root resolves to this copy and not
  // to the real outside/x.
  fs::create_directories(root + outside + "/x");  // what "/<outside>/x" means inside
  fs::create_symlink(outside, root + "/abs");
  // From /a, three levels up stops at the root, so "a/climb/a" gives /a.
  fs::create_symlink("../../..", root + "/a/climb");
  fs::create_symlink("b", root + "/a/rel");
  fs::create_symlink("/", root + "/slash");
  // Each link names the other, so resolution stops with ELOOP after 40 links.
  fs::create_symlink("loop2", root + "/loop1");
  fs::create_symlink("loop1", root + "/loop2");
  // Its target exists neither inside nor outside; with make, the copy inside the root is created.
  fs::create_symlink(outside + "/missing", root + "/dangling");
  { std::ofstream(root + "/file") << "f"; }

  struct Case {
    std::string rel;
    bool make;
    std::string want;  // relative to the root, or "errno N"
  };
  const std::vector<Case> cases = {
      {"", false, "/"},
      {"a/b", false, "/a/b"},
      {"../../..", false, "/"},
      {"a/../../a/b", false, "/a/b"},
      {"abs/x", false, outside + "/x"},
      {"a/climb/a", false, "/a"},
      {"a/rel", false, "/a/b"},
      {"slash/a/rel", false, "/a/b"},
      {"loop1", false, "errno " + std::to_string(ELOOP)},
      {"file", false, "errno " + std::to_string(ENOTDIR)},
      {"file/x", true, "errno " + std::to_string(ENOTDIR)},
      {"missing", false, "errno " + std::to_string(ENOENT)},
      // Missing directories are made where the link points inside.
      {"dangling/deeper", true, outside + "/missing/deeper"},
      {"new/one/two", true, "/new/one/two"},
  };
  // Both methods must agree on every case.
  for (Resolution how : {Resolution::kAuto, Resolution::kWalk}) {
    osutil::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.rel + (how == Resolution::kWalk ? " (walk)" : " (openat2)"));
      osutil::UniqueFd got = OpenDirInRoot(dir.get(), c.rel, c.make, how);
      // errno is read right after the call, and only when the call failed.
      EXPECT_EQ(got ? Where(got.get(), root) : "errno " + std::to_string(errno), c.want);
    }
    // The real outside still holds only x, so no case made or reached anything there.
    EXPECT_EQ(std::vector<std::string>{"x"}, [&] {
      std::vector<std::string> names;
      for (const auto &e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
      return names;
    }());
    // Removes what make created, so the walk pass creates it again.
    fs::remove_all(root + "/new");
    fs::remove_all(root + outside + "/missing");
  }
}

TEST(OpenDirInRoot, MadeDirectoriesIgnoreTheMask) {
  testing::TempDir tmp;
  // Under umask 077, mkdirat alone would give 0700. openat2 never creates, so the kAuto pass also
  // makes p and q through the walk.
  mode_t old = ::umask(077);
  for (Resolution how : {Resolution::kAuto, Resolution::kWalk}) {
    osutil::UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(OpenDirInRoot(dir.get(), "p/q", true, how));
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() + "/p").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((tmp.path() + "/p/q").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    fs::remove_all(tmp.path() + "/p");
  }
  ::umask(old);
}

}  // namespace
}  // namespace tavik::rootfs
