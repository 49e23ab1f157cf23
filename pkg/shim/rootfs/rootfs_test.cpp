// The backend registry, the mock backend, and the pure rules of the export:
// the read-only form of the container's mounts and the walk order.
#include "pkg/shim/rootfs/rootfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "pkg/glog/glog.h"
#include "pkg/shim/rootfs/deadline.h"
#include "pkg/shim/rootfs/mount.h"
#include "pkg/shim/rootfs/tree_walk.h"

namespace tavik::rootfs {
namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

TEST(RegistryTest, MockBackend) {
  auto mock = GetRootfsSnaptshot("mock", "/run/other.sock");
  auto digest = mock->Checkpoint("/nonexistent", "c1", "default", kNoDeadline);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "");
  EXPECT_EQ(mock->Checkpoint("/x", "", "default", kNoDeadline).error().message(), "mock rootfs error");
  EXPECT_FALSE(mock->Restore("/nonexistent", "/also-nonexistent", ""));
  EXPECT_EQ(mock->Restore("", "/x", "").message(), "mock rootfs error");
}

TEST(RegistryTest, UnknownEngineFallsBackToContainerdOnItsDefaultSocket) {
  char path[] = "/tmp/rootfs-registry-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  glog::InitLog("[tavik-agent] ", path);
  auto backend = GetRootfsSnaptshot("other", "/run/other.sock");
  auto names = GetRootfsSnaptshot("Mock", "/run/other.sock");  // whole, case-sensitive names
  glog::InitLog("[tavik] ", "");
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  EXPECT_NE(log.find("invalid engine config: other, ignore error and use default containerd rootfs"),
            std::string::npos);
  EXPECT_NE(log.find("invalid engine config: Mock, ignore error"), std::string::npos);
  ASSERT_NE(backend, nullptr);
  // The mock would accept an empty container id; the containerd backend
  // never reports a digest for it.
  EXPECT_FALSE(names->Checkpoint("/nonexistent-location", "c1", "default", kNoDeadline).ok());
}

// The plug-in interface's form of a deadline: milliseconds left, where 0
// (and what cannot be a real deadline) means none.
TEST(DeadlineTest, FromMillisecondsLeft) {
  for (long long none : {0LL, -1LL, std::numeric_limits<long long>::max()}) {
    Deadline d = Deadline::FromMillisecondsLeft(none);
    EXPECT_TRUE(d.none()) << none;
    EXPECT_FALSE(d.Check("walk")) << none;
  }
  EXPECT_FALSE(Deadline::FromMillisecondsLeft(3600 * 1000).Check("walk"));
  Deadline passed(Deadline::Clock::now() - std::chrono::milliseconds(1));
  Error err = passed.Check("rootfs export walk");
  EXPECT_TRUE(Is(err, ErrDeadlinePassed));
  EXPECT_EQ(err.message(), "rootfs export walk: the frozen deadline passed");
}

TEST(MountTest, ReadOnlyConversion) {
  std::vector<Mount> upper = {
      {"overlay", "overlay", {"index=off", "lowerdir=/l2:/l1", "upperdir=/u", "workdir=/w"}},
      {"bind", "/snap/fs", {"rw", "rbind"}},
      {"overlay", "overlay", {"lowerdir=/a:/b"}},
  };
  std::vector<Mount> ro = ReadOnlyMounts(upper);
  ASSERT_EQ(ro.size(), 3u);
  EXPECT_EQ(ro[0].options, (std::vector<std::string>{"index=off", "lowerdir=/u:/l2:/l1"}));
  EXPECT_EQ(ro[1].options, (std::vector<std::string>{"rbind", "ro"}));
  EXPECT_EQ(ro[2].options, (std::vector<std::string>{"lowerdir=/a:/b"}));
  EXPECT_EQ(MountsText({upper[1]}), "[{bind /snap/fs [rw rbind]}]");
}

TEST(WalkOrderTest, SlashSortsBelowEveryByte) {
  EXPECT_LT(ComparePaths("a", "a/b"), 0);
  EXPECT_LT(ComparePaths("a/b", "a-b"), 0);
  EXPECT_LT(ComparePaths("a/z", "a.b"), 0);
  EXPECT_GT(ComparePaths("b", "a/zzz"), 0);
  EXPECT_EQ(ComparePaths("a/b", "a/b"), 0);
  EXPECT_LT(ComparePaths("a/b", "a/\xff"), 0);
}

}  // namespace
}  // namespace tavik::rootfs
