/*
 * Tests the osutil helpers: path cleaning and joining, PATH lookup with and without skipping the
 * running program, file and directory creation, environment filtering, and tree removal that does
 * not follow links. Each test that touches the disk works in its own mkdtemp directory and removes
 * it with rm -rf at the end. Tests that change PATH put it back before their first assertion, so a
 * failing check cannot leave a changed PATH behind for later tests.
 */
#include "pkg/osutil/osutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tavik::osutil {
namespace {

TEST(OsutilTest, CleanPath) {
  // Worked cases: in "a/../../b" the first ".." cancels "a" and the second has nothing left to
  // cancel in a relative path, so it stays; in "/../x" a ".." at the root stays at the root; an
  // empty path cleans to ".".
  const std::pair<const char *, const char *> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//run//containerd/", "/run/containerd"},
      {"/a/./b/.", "/a/b"},
      {"/../x", "/x"},
      {"/data/ckpt/../ckpt2/", "/data/ckpt2"},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"/run/containerd/containerd.sock/.", "/run/containerd/containerd.sock"},
  };
  for (const auto &[in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/data/c1", "image"), "/data/c1/image");
  EXPECT_EQ(JoinPath("rel/", "./config.json"), "rel/config.json");
  // A trailing slash is dropped before the last name is taken, while the root on its own stays
  // "/".
  EXPECT_EQ(BaseName("/run/containerd/runc/default/"), "default");
  EXPECT_EQ(BaseName("/"), "/");
}

TEST(OsutilTest, LookPathSearchesPathInOrder) {
  char tmpl[] = "/tmp/lookpath.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Mode 0644 means the file is found on PATH but is not executable, so LookPath must pass over
  // it.
  ASSERT_FALSE(WriteFile(dir + "/notexec", "", 0644));
  ASSERT_FALSE(WriteFile(dir + "/tool", "#!/bin/sh\n", 0755));
  std::string saved = Getenv("PATH");
  ::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  // The first PATH entry does not exist, so the lookup must skip it rather than fail.
  auto found = LookPath("tool");
  auto missing = LookPath("notexec");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, dir + "/tool");
  ASSERT_FALSE(missing.ok());
  // The message text is compared exactly, so any change to its wording breaks this check.
  EXPECT_EQ(missing.error().message(), "exec: \"notexec\": executable file not found in $PATH");
  std::system(("rm -rf " + dir).c_str());
}

// This test program stands for an agent installed as "tool": by a symbolic
// link and by a hard link (another name, the same file) ahead of the real
// one on PATH, both passed over.
TEST(OsutilTest, LookPathSkippingSelfPassesOverThisProgram) {
  char tmpl[] = "/tmp/lookpath.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // /proc/self/exe names this test binary, which stands for the agent.
  auto self = ReadLink("/proc/self/exe");
  ASSERT_TRUE(self.ok());
  for (const char *sub : {"/sym", "/hard", "/real"}) ASSERT_FALSE(MkdirAll(dir + sub, 0755));
  ASSERT_EQ(::symlink(self->c_str(), (dir + "/sym/tool").c_str()), 0);
  // A hard link needs the same file system; /tmp may be another one.
  bool hard = ::link(self->c_str(), (dir + "/hard/tool").c_str()) == 0;
  // The real tool is a separate script, a different file, so it is the only candidate that is not
  // this program.
  ASSERT_FALSE(WriteFile(dir + "/real/tool", "#!/bin/sh\n", 0755));
  std::string saved = Getenv("PATH");
  ::setenv("PATH", (dir + "/sym:" + dir + "/hard:" + dir + "/real").c_str(), 1);
  auto skipping = LookPathSkippingSelf("tool");
  // Plain LookPath returns the symbolic link, the first match, which shows the skipping comes only
  // from LookPathSkippingSelf.
  auto plain = LookPath("tool");
  ::setenv("PATH", (dir + "/sym").c_str(), 1);
  // With only the symbolic link on PATH nothing remains after skipping, and the error is the same
  // one LookPath gives.
  auto only_self = LookPathSkippingSelf("tool");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(skipping.ok()) << skipping.error().message();
  // The hard link exists only when link succeeded, so the failure message says which case ran.
  EXPECT_EQ(*skipping, dir + "/real/tool") << (hard ? "with a hard link" : "without a hard link");
  EXPECT_EQ(*plain, dir + "/sym/tool");
  ASSERT_FALSE(only_self.ok());
  EXPECT_EQ(only_self.error().message(), "exec: \"tool\": executable file not found in $PATH");
  std::system(("rm -rf " + dir).c_str());
}

TEST(OsutilTest, FilesAndDirectories) {
  char tmpl[] = "/tmp/osutil.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_FALSE(MkdirAll(dir + "/a/b/c", 0750));
  // Creating a tree that already exists must succeed.
  ASSERT_FALSE(MkdirAll(dir + "/a/b/c", 0750));
  ASSERT_FALSE(WriteFile(dir + "/a/f", "c1", 0640));
  EXPECT_EQ(*ReadFile(dir + "/a/f"), "c1");
  // Writing again replaces the content rather than appending to it.
  ASSERT_FALSE(WriteFile(dir + "/a/f", "x", 0600));
  EXPECT_EQ(*ReadFile(dir + "/a/f"), "x");
  // "f" is a regular file, so the error names that component and not the full path asked for.
  EXPECT_EQ(MkdirAll(dir + "/a/f/g", 0750).message(), "mkdir " + dir + "/a/f: not a directory");
  EXPECT_EQ(ReadFile(dir + "/none").error().message(), "open " + dir + "/none: no such file or directory");
  std::system(("rm -rf " + dir).c_str());
}

TEST(OsutilTest, WithoutVariableDropsOnlyThatName) {
  // NOTIFY_SOCKETS shares the prefix but is another name and stays; "NOTIFY_SOCKET=" with an empty
  // value is dropped like the first one.
  std::vector<std::string> env = {"A=1", "NOTIFY_SOCKET=/run/x", "NOTIFY_SOCKETS=1", "NOTIFY_SOCKET=", "B=2"};
  std::vector<std::string> want = {"A=1", "NOTIFY_SOCKETS=1", "B=2"};
  EXPECT_EQ(WithoutVariable(env, "NOTIFY_SOCKET"), want);
}

// The tree goes, what its links point at stays: the daemon prunes restore
// directories and a restore applies whiteouts with it, both over trees that
// a container may have filled with links to anywhere.
TEST(OsutilTest, RemoveAllAtRemovesTheTreeButNothingALinkNames) {
  char tmpl[] = "/tmp/osutil-rm.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_FALSE(MkdirAll(dir + "/outside", 0750));
  ASSERT_FALSE(WriteFile(dir + "/outside/keep", "k", 0640));
  ASSERT_FALSE(MkdirAll(dir + "/tree/a/b", 0750));
  ASSERT_FALSE(WriteFile(dir + "/tree/a/b/f", "x", 0640));
  // Both links point outside the tree, and outside/keep must survive the removal.
  ASSERT_EQ(::symlink((dir + "/outside").c_str(), (dir + "/tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/outside/keep").c_str(), (dir + "/tree/filelink").c_str()), 0);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // The name is relative to fd, and the third argument is only the path shown in error messages.
  EXPECT_FALSE(RemoveAllAt(fd, "tree", dir + "/tree"));
  EXPECT_FALSE(RemoveAllAt(fd, "tree", dir + "/tree")) << "a missing name is not an error";
  ::close(fd);
  struct stat st {};
  // lstat failing shows the tree itself is gone, not only its contents.
  EXPECT_NE(::lstat((dir + "/tree").c_str(), &st), 0);
  EXPECT_EQ(*ReadFile(dir + "/outside/keep"), "k");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavik::osutil
