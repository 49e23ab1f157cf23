/*
 * Tests for the restore marker, the bundle log and the log excerpt, run in a temporary directory
 * with a fixed umask and the agent log redirected to a file so logged lines can be matched. Each
 * test gets a fresh rootfs directory under the temporary directory, and the link cases rebuild it
 * for each case. The ownership checks expect uid and gid 0, and the chown to 1234:5678 must
 * succeed, so the suite needs to run as root.
 */
#include "pkg/shim/restore_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/glog/glog.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string &path, const std::string &data) { std::ofstream(path) << data; }

bool Exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The trailing "=true" entry is a decoy: FlagValueDecides expects no marker for "1", so only the
// first entry of that name may count.
Spec FlagSpec(const std::string &value) {
  Spec spec;
  spec.env = {"PATH=/bin", "TAVIK_SNAPSHOT_RESTORED_FLAG=" + value, "TAVIK_SNAPSHOT_RESTORED_FLAG=true"};
  return spec;
}

class RestoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    rootfs_ = dir_ + "/rootfs";
    ::mkdir(rootfs_.c_str(), 0755);
    log_ = dir_ + "/agent.log";
    // Agent log lines go to log_ so tests can search what createFlagFile and prepareLogfile
    // logged; TearDown points logging back.
    glog::InitLog("[tavik-agent] ", log_);
    // 022 makes created modes predictable: 0750 and 0640 stay as asked, and 0666 becomes 0644.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    glog::InitLog("[tavik] ", "");
  }
  testing::TempDir temp_;
  std::string dir_, rootfs_, log_;
  mode_t old_umask_ = 0;
};

TEST_F(RestoreFilesTest, FlagValueDecides) {
  const std::pair<const char *, bool> cases[] = {
      {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {" true", false}, {"", false},
  };
  // The marker is removed each round so that a file left by a "true" case cannot satisfy a later
  // false one.
  for (auto [value, written] : cases) {
    std::string marker = rootfs_ + "/root/.tavikflag";
    ::unlink(marker.c_str());
    ASSERT_FALSE(createFlagFile(FlagSpec(value), rootfs_)) << value;
    EXPECT_EQ(Exists(marker), written) << value;
  }
  // A spec without the variable must also succeed and write nothing.
  Spec none;
  ASSERT_FALSE(createFlagFile(none, rootfs_));
  std::string log = ReadAll(log_);
  // Matched with the trailing line feed so that "TRUE" is not found inside a longer value.
  EXPECT_NE(log.find("TAVIK_SNAPSHOT_RESTORED_FLAG=TRUE\n"), std::string::npos) << log;
  EXPECT_NE(log.find("creating restore flag file: " + rootfs_ + "/root/.tavikflag\n"), std::string::npos) << log;
  EXPECT_NE(log.find("flag file created OK: " + rootfs_ + "/root/.tavikflag\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TAVIK_SNAPSHOT_RESTORED_FLAG=yes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("flag disabled, skip creating /root/.tavikflag\n"), std::string::npos) << log;
}

TEST_F(RestoreFilesTest, MissingRootDirectoryIsMadeAndMarkerIsEmptyRootOwned) {
  ASSERT_FALSE(createFlagFile(FlagSpec("true"), rootfs_));
  struct stat st {};
  ASSERT_EQ(::stat((rootfs_ + "/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((rootfs_ + "/root/.tavikflag").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(RestoreFilesTest, ExistingMarkerKeepsContentAndIsChownedAgain) {
  ::mkdir((rootfs_ + "/root").c_str(), 0700);
  std::string marker = rootfs_ + "/root/.tavikflag";
  Write(marker, "restored before\n");
  ::chmod(marker.c_str(), 0600);
  ASSERT_EQ(::chown(marker.c_str(), 1234, 5678), 0);
  // For an existing file the 0640 given with O_CREAT does not apply, so mode 0600 and the content
  // survive; only fchown resets the owner to 0:0.
  ASSERT_FALSE(createFlagFile(FlagSpec("true"), rootfs_));
  EXPECT_EQ(ReadAll(marker), "restored before\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Links in an image's root file system are the image's business: followed
// as if the rootfs were "/", they must never reach the host's directories.
TEST_F(RestoreFilesTest, LinksAreFollowedInsideTheRootfs) {
  std::string host = dir_ + "/host";  // stands for the host's own directory
  ::mkdir(host.c_str(), 0755);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // rootfs path -> target
    std::string want;                                        // marker, relative to rootfs
  };
  // Each marker is expected under rootfs_. For example, "chain through /" splits "/a/../b" into a,
  // .., b: "a" is made, ".." pops back, and "b" links to "/", which restarts at the rootfs and
  // leaves the marker at rootfs_/.tavikflag.
  const Case cases[] = {
      {"absolute /root", {{"/root", host}}, host + "/.tavikflag"},
      {"climbing relative /root", {{"/root", "../../../../.." + host}}, host + "/.tavikflag"},
      {"absolute marker", {{"/root", "home"}, {"/home/.tavikflag", host + "/flag"}}, host + "/flag"},
      {"chain through /", {{"/root", "/a/../b"}, {"/b", "/"}}, "/.tavikflag"},
  };
  for (const Case &c : cases) {
    std::system(("rm -rf " + rootfs_ + " && mkdir " + rootfs_).c_str());
    for (const auto &[path, target] : c.links) {
      std::string at = rootfs_ + path;
      std::system(("mkdir -p $(dirname " + at + ")").c_str());
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << c.name;
    }
    ASSERT_FALSE(createFlagFile(FlagSpec("true"), rootfs_)) << c.name;
    struct stat st {};
    // lstat is used, so the expected path must be the regular file itself, not a link to it.
    EXPECT_EQ(::lstat((rootfs_ + c.want).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The host directory must stay untouched in every case.
    EXPECT_FALSE(Exists(host + "/.tavikflag")) << c.name;
    EXPECT_FALSE(Exists(host + "/flag")) << c.name;
  }
}

TEST_F(RestoreFilesTest, FlagFailuresKeepTheirContext) {
  Write(rootfs_ + "/root", "a file where a directory belongs");
  Error err = createFlagFile(FlagSpec("true"), rootfs_);
  // The error text names the marker path as shown, not the component that failed.
  EXPECT_EQ(err.message(), "mkdir flag parent failed: open " + rootfs_ + "/root/.tavikflag: not a directory");

  std::system(("rm -f " + rootfs_ + "/root && mkdir -p " + rootfs_ + "/root/.tavikflag").c_str());
  err = createFlagFile(FlagSpec("true"), rootfs_);
  EXPECT_EQ(err.message(), "create flag failed: open " + rootfs_ + "/root/.tavikflag: is a directory");

  err = createFlagFile(FlagSpec("true"), dir_ + "/no-rootfs");
  // A missing rootfs fails on opening the root itself, so the text names the rootfs path rather
  // than the marker.
  EXPECT_EQ(err.message(), "mkdir flag parent failed: open " + dir_ + "/no-rootfs: no such file or directory");
}

TEST_F(RestoreFilesTest, LogfileIsMadeOnlyWhenMissing) {
  ASSERT_FALSE(prepareLogfile(dir_));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/log.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask
  EXPECT_EQ(st.st_size, 0);

  Write(dir_ + "/log.json", "{\"msg\":\"earlier\"}\n");
  ::chmod((dir_ + "/log.json").c_str(), 0400);
  // An existing log.json, even a read-only one, is left as it is: stat succeeds and nothing is
  // opened.
  ASSERT_FALSE(prepareLogfile(dir_));
  EXPECT_EQ(ReadAll(dir_ + "/log.json"), "{\"msg\":\"earlier\"}\n");
  ASSERT_EQ(::stat((dir_ + "/log.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  Error err = prepareLogfile(dir_ + "/missing-bundle");
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing-bundle/log.json: no such file or directory");
  EXPECT_NE(ReadAll(log_).find("log.json does not exist, creating it err: " + err.message() + "\n"), std::string::npos);
}

TEST_F(RestoreFilesTest, RuntimeLogExcerpt) {
  std::string path = dir_ + "/log.json";
  EXPECT_EQ(readRuntimeLog(path), "");
  Write(path, "");
  EXPECT_EQ(readRuntimeLog(path), "");
  Write(path, "0123456789\n");
  EXPECT_EQ(readRuntimeLog(path), "0123456789");
  // 2 spaces, 4090 x's and 4 spaces make exactly 4096 bytes; "yyyy" lies past the limit, so
  // trimming leaves only the x's.
  std::string big = "  " + std::string(4090, 'x') + "    yyyy";
  Write(path, big);
  EXPECT_EQ(readRuntimeLog(path), std::string(4090, 'x'));  // first 4096 bytes, trimmed
}

}  // namespace
}  // namespace tavik::shim
