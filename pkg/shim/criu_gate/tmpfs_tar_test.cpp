// The tmpfs archiver against GNU tar: a tree with every kind of entry a
// container's tmpfs holds, archived the way CRIU asks for it and extracted
// the way CRIU's restore does, comes back the same as GNU tar's own archive
// of it comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "pkg/osutil/osutil.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace {

using tavik::testing::RunCommand;

const char *const kCreate[] = {"--create",          "--gzip",        "--no-unquote",           "--no-wildcards",
                               "--one-file-system", "--check-links", "--preserve-permissions", "--sparse",
                               "--numeric-owner",   "--directory"};

// Archives `dir` with `tar` into `out` (CRIU's command line), extracts it into
// a new directory below `work` (CRIU's restore command line) and returns a
// listing of what came back: path, type, mode, owner, size, link target,
// device numbers, link count, and each file's checksum.
std::string RoundTrip(const std::string &tar, const std::string &dir, const std::string &work,
                      const std::string &name) {
  std::vector<std::string> argv{tar};
  argv.insert(argv.end(), std::begin(kCreate), std::end(kCreate));
  argv.insert(argv.end(), {dir, "."});
  const std::string archive = work + "/" + name + ".tar.gz", into = work + "/" + name;
  std::string script = "\"$@\" > " + archive + " && mkdir " + into +
                       " && tar --extract --gzip --no-unquote --no-wildcards --directory " + into + " < " + archive +
                       " && cd " + into +
                       " && find . -printf '%p %y %m %U:%G %s %l %n %D\\n' | sed 's/ [0-9]*$//' | sort"
                       " && find . -type f -exec md5sum {} + | sort && stat -c '%t:%T %n' ./null";
  std::vector<std::string> sh{"sh", "-c", script, "sh"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  auto r = RunCommand(sh);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(TmpfsTarTest, ExtractsLikeGnuTarsOwnArchive) {
  tavik::testing::TempDir temp;
  const std::string dir = temp.path() + "/tree";
  ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_FALSE(tavik::osutil::WriteFile(dir + "/file", "some data\n", 0640));
  ASSERT_EQ(::chown((dir + "/file").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::link((dir + "/file").c_str(), (dir + "/hardlink").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd", (dir + "/fd").c_str()), 0);
  ASSERT_EQ(::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkdir((dir + "/pts").c_str(), 0755), 0);
  ASSERT_FALSE(tavik::osutil::WriteFile(dir + "/pts/empty", "", 0600));
  // A file with a hole: its data and its length come back.
  ASSERT_EQ(RunCommand({"sh", "-c", "printf end | dd of=" + dir + "/sparse bs=1 seek=1048576 2>/dev/null"}).status, 0);
  // A socket is left out, by both.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/socket", dir.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  const std::string ours = tavik::osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-tmpfs-tar";
  const std::string want = RoundTrip("tar", dir, temp.path(), "gnu");
  ASSERT_NE(want.find("./null c "), std::string::npos) << want;
  EXPECT_EQ(RoundTrip(ours, dir, temp.path(), "ours"), want);
  ::close(s);
}

// Anything but CRIU's archiving call goes to the system's tar.
TEST(TmpfsTarTest, OtherCallsReachTheSystemTar) {
  const std::string ours = tavik::osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-tmpfs-tar";
  auto r = RunCommand({ours, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GNU tar"), std::string::npos) << r.out;
}

}  // namespace
