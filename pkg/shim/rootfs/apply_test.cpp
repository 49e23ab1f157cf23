// The changeset applier: what each kind of entry leaves on disk, and hostile
// tars that must never touch anything outside the target.
#include "pkg/shim/rootfs/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "pkg/shim/rootfs/digest.h"
#include "pkg/shim/rootfs/log.h"
#include "pkg/shim/rootfs/rootfs_testutil.h"
#include "tests/support/containerd_fixture.h"

namespace tavik::rootfs {
namespace {

using testutil::RawTar;

// Messages collected by CaptureLog; readers take the same mutex.
std::mutex g_log_mu;
std::vector<std::string> g_log;

// Installed as the log sink in SetUp; keeps only the message argument.
void CaptureLog(const char *, unsigned, const char *message) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.push_back(message);
}

// Whole file as bytes; a path that cannot be opened gives an empty string.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything a hostile entry could change about a path: kind, mode, owner,
// link count, times, extended attributes and content (or link target).
std::string Describe(const std::string &path) {
  // lstat describes a link itself, and a path that does not exist reads as "missing".
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char attrs[1024] = {};
  ssize_t names = ::llistxattr(path.c_str(), attrs, sizeof attrs);
  std::string xattrs;
  // llistxattr returns NUL-separated names; each step moves past a name and its NUL. Values are
  // cut at 256 bytes.
  for (ssize_t i = 0; i < names; i += static_cast<ssize_t>(std::strlen(attrs + i)) + 1) {
    char value[256] = {};
    ssize_t n = ::lgetxattr(path.c_str(), attrs + i, value, sizeof value);
    xattrs += std::string(attrs + i) + "=" + std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0) + " ";
  }
  // A regular file contributes its content, a link its target, anything else nothing.
  std::string body = S_ISREG(st.st_mode)   ? ReadAll(path)
                     : S_ISLNK(st.st_mode) ? std::filesystem::read_symlink(path).string()
                                           : "";
  char line[256];
  // The change time moves with any change of mode, owner, times (the access
  // time included) or attributes, even one that sets the same value again;
  // the access time itself moves when this very function reads.
  std::snprintf(line, sizeof line, "mode %o uid %u gid %u links %lu mtime %ld.%09ld ctime %ld.%09ld ", st.st_mode,
                st.st_uid, st.st_gid, static_cast<unsigned long>(st.st_nlink), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return line + xattrs + body;
}

// Each test gets a fresh directory under /tmp with target and outside side by side, so a name
// climbing one level out of target would reach outside.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink(CaptureLog);
    dir_ = "/tmp/" + tavik::testing::UniqueName("apply");
    target_ = dir_ + "/target";
    outside_ = dir_ + "/outside";
    std::filesystem::create_directories(target_);
    // The tree outside: itself, a canary, a deeper file, a link; each with a
    // mode, an owner, times and an attribute that no apply may change.
    std::filesystem::create_directories(outside_ + "/deep/er");
    ASSERT_FALSE(testutil::WriteString(outside_ + "/canary", "canary\n"));
    ASSERT_FALSE(testutil::WriteString(outside_ + "/deep/er/file", "deeper\n"));
    std::filesystem::create_symlink("canary", outside_ + "/link");
    const timespec times[2] = {{1700000000, 5}, {1600000000, 7}};
    // Files get 0600 and directories 0700, all owned by 4321:8765 and tagged user.canary. An apply
    // would have to change these values to show up in the snapshot.
    for (const char *name : {"", "/canary", "/deep", "/deep/er", "/deep/er/file"}) {
      std::string path = outside_ + name;
      ASSERT_EQ(::chmod(path.c_str(), std::strstr(name, "file") || std::strstr(name, "canary") ? 0600 : 0700), 0);
      ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
      ASSERT_EQ(::setxattr(path.c_str(), "user.canary", "kept", 4, 0), 0);
    }
    // AT_SYMLINK_NOFOLLOW gives the link its own times; children come before their parents.
    for (const char *name : {"/link", "/canary", "/deep/er/file", "/deep/er", "/deep", ""}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (outside_ + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Snapshot that ExpectOutsideUntouched compares against after each apply.
    outside_before_ = DescribeOutside();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the stream to diff.tar beside target and applies it through the path entry point, which
  // also reads the file to its end.
  Error Apply(const std::string &stream) {
    std::string tar = dir_ + "/diff.tar";
    EXPECT_FALSE(testutil::WriteString(tar, stream));
    return ApplyTarDiff(tar, target_);
  }

  // Keys are paths relative to outside, with "" for outside itself.
  std::map<std::string, std::string> DescribeOutside() {
    std::map<std::string, std::string> tree{{"", Describe(outside_)}};
    for (const auto &e : std::filesystem::recursive_directory_iterator(outside_)) {
      tree[e.path().string().substr(outside_.size())] = Describe(e.path());
    }
    return tree;
  }

  // Nothing outside the target changed, down to modes, owners, times and
  // attributes, and nothing new beside it.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(DescribeOutside(), outside_before_);
    std::vector<std::string> top;
    // dir_ must hold exactly these three names, so nothing was made next to target.
    for (const auto &e : std::filesystem::directory_iterator(dir_)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"diff.tar", "outside", "target"}));
  }

  std::string dir_, target_, outside_;
  std::map<std::string, std::string> outside_before_;
};

TEST_F(ApplyTest, EmptyChangesetsChangeNothing) {
  ASSERT_FALSE(testutil::WriteString(target_ + "/keep", "k"));
  // Two zero blocks end an archive at once.
  EXPECT_FALSE(Apply(std::string(1024, '\0')));
  // An empty file is accepted as an archive with no entries.
  EXPECT_FALSE(Apply(""));
  EXPECT_FALSE(Apply(std::string(10240, '\0')));  // padded to a record
  EXPECT_EQ(ReadAll(target_ + "/keep"), "k");
}

TEST_F(ApplyTest, EntriesByKind) {
  ASSERT_EQ(::mkdir((target_ + "/replaced").c_str(), 0755), 0);
  ASSERT_FALSE(testutil::WriteString(target_ + "/replaced/inner", "x"));
  ASSERT_FALSE(testutil::WriteString(target_ + "/gone", "x"));
  ::umask(077);  // missing parents get 0755 all the same

  // One entry of each kind, plus replacements and whiteouts of names that exist before.
  RawTar tar;
  tar.Add("a/b/file", '0', "content", "", 04755);
  // A hard link named by its path in the archive; it must share the file's inode.
  tar.Add("a/b/link", '1', "", "a/b/file", 04755);
  tar.Add("sym", '2', "", "a/b/file", 0777);
  tar.Add("fifo", '6', "", "", 0620);
  // replaced is a directory with content beforehand; a file entry removes it whole.
  tar.Add("replaced", '0', "now a file", "", 0600);
  // A whiteout of an existing name removes it; the next one names nothing and must not fail.
  tar.Add(".wh.gone", '0');
  tar.Add(".wh.never-there", '0');
  // security.capability must be set; trusted.x must be dropped and logged.
  tar.Add("caps", '0', "c", "", 0755,
          {{"SCHILY.xattr.security.capability",
            std::string("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20)},
           {"SCHILY.xattr.trusted.x", "t"}});
  // Owner comes from pax uid and gid records.
  tar.Add("owned", '0', "o", "", 0640, {{"uid", "1234"}, {"gid", "5678"}});
  // dir/late is made after dir, which moves dir's mtime until Run stamps it again.
  tar.Add("dir/", '5', "", "", 0711, {{"mtime", "1600000000"}});
  tar.Add("dir/late", '0', "made after its directory");
  ASSERT_FALSE(Apply(tar.Finish()));
  ::umask(022);

  struct stat st;
  ASSERT_EQ(::lstat((target_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadAll(target_ + "/a/b/file"), "content");
  ASSERT_EQ(::lstat((target_ + "/a/b/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  struct stat link;
  ASSERT_EQ(::lstat((target_ + "/a/b/link").c_str(), &link), 0);
  // Same inode: the link was made with linkat, not copied.
  EXPECT_EQ(link.st_ino, st.st_ino);
  EXPECT_EQ(std::filesystem::read_symlink(target_ + "/sym"), "a/b/file");
  ASSERT_EQ(::lstat((target_ + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  EXPECT_EQ(ReadAll(target_ + "/replaced"), "now a file");
  EXPECT_FALSE(std::filesystem::exists(target_ + "/gone"));
  char caps[64];
  EXPECT_EQ(::lgetxattr((target_ + "/caps").c_str(), "security.capability", caps, sizeof caps), 20);
  ASSERT_EQ(::lstat((target_ + "/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // A directory ends with the archive's time although a file was made in it
  // afterwards.
  ASSERT_EQ(::lstat((target_ + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  std::lock_guard<std::mutex> lock(g_log_mu);
  // The trusted.* attribute produced this log line.
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "ignored xattr trusted.x in archive"), g_log.end());
}

TEST_F(ApplyTest, DeviceNodes) {
  // Written by GNU tar from a real node, so the device fields are honest.
  ASSERT_EQ(::mknod((dir_ + "/null").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
  // --numeric-owner stores the numeric IDs; the source node is removed so only the archive carries
  // it.
  ASSERT_FALSE(testutil::Shell("cd " + dir_ + " && tar --numeric-owner -cf devices.tar null && rm null"));
  ASSERT_FALSE(ApplyTarDiff(dir_ + "/devices.tar", target_));
  std::filesystem::remove(dir_ + "/devices.tar");
  struct stat st;
  ASSERT_EQ(::lstat((target_ + "/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Major and minor numbers come through to the new node.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ApplyTest, OpaqueMarkerKeepsWhatThisApplyWrote) {
  // old and old-dir exist before the apply.
  std::filesystem::create_directories(target_ + "/d/old-dir");
  ASSERT_FALSE(testutil::WriteString(target_ + "/d/old", "old"));
  ASSERT_FALSE(testutil::WriteString(target_ + "/d/old-dir/x", "old"));
  RawTar tar;
  tar.Add("d/", '5', "", "", 0755);
  tar.Add("d/new", '0', "new");
  // The marker comes after d/new, so only names this apply wrote survive it.
  tar.Add("d/.wh..wh..opq", '0');
  ASSERT_FALSE(Apply(tar.Finish()));
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(target_ + "/d")) names.push_back(e.path().filename());
  // Only new is left: old and old-dir, content included, are gone.
  EXPECT_EQ(names, std::vector<std::string>{"new"});
}

TEST_F(ApplyTest, BadStreams) {
  RawTar tar;
  tar.Add("f", '0', "x");
  std::string stream = tar.Finish();
  ASSERT_FALSE(testutil::WriteString(dir_ + "/plain.tar", stream));
  // Only the tar format is enabled, so gzip bytes fail before any entry is applied.
  ASSERT_FALSE(testutil::Shell("gzip -c " + dir_ + "/plain.tar > " + dir_ + "/diff.tar && rm " + dir_ + "/plain.tar"));
  Error err = ApplyTarDiff(dir_ + "/diff.tar", target_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(target_ + "/f"));
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    // ApplyTarDiffFd logs the failure with the error's own message.
    EXPECT_EQ(g_log.back(), "Failed to apply changes, error: " + err.message());
  }

  err = ApplyTarDiff(dir_ + "/missing.tar", target_);
  ASSERT_TRUE(err);
  // The open error comes back unchanged.
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing.tar: no such file or directory");

  RawTar fifo_parent;
  // p is a FIFO, so opening it as the parent of p/child must fail.
  fifo_parent.Add("p", '6');
  fifo_parent.Add("p/child", '0', "x");
  EXPECT_TRUE(Apply(fifo_parent.Finish()));  // a parent that is not a directory
}

// Every hostile form stays inside the target; the canary outside is never
// touched.
TEST_F(ApplyTest, HostileTarsStayInside) {
  // Each case fills a tar aimed at outside; its name shows in any failure.
  struct Case {
    const char *name;
    std::function<void(RawTar &)> fill;
  };
  const std::string outside_abs = outside_;
  std::vector<Case> cases = {
      {"dot-dot name", [](RawTar &t) { t.Add("../outside/canary", '0', "pwned"); }},
      {"deep dot-dot name", [](RawTar &t) { t.Add("a/../../../../outside/canary", '0', "pwned"); }},
      {"absolute name", [&](RawTar &t) { t.Add(outside_abs + "/canary", '0', "pwned"); }},
      {"absolute symlink then a file through it",
       [&](RawTar &t) {
         // An absolute link target; the file written through it must resolve inside target.
         t.Add("evil", '2', "", outside_abs);
         t.Add("evil/canary", '0', "pwned");
       }},
      {"relative symlink that climbs",
       [](RawTar &t) {
         t.Add("up", '2', "", "../../outside");
         t.Add("up/canary", '0', "pwned");
         t.Add("up/new", '0', "pwned");
       }},
      {"symlink to the root then a path through it",
       [&](RawTar &t) {
         t.Add("root", '2', "", "/");
         t.Add("root" + outside_abs + "/canary", '0', "pwned");
       }},
      {"dot-dot symlink chain",
       [](RawTar &t) {
         // A chain of links to "..", which must not climb above target however often it repeats.
         t.Add("p", '2', "", "..");
         t.Add("p/p/p/outside/canary", '0', "pwned");
       }},
      {"hard link to an outside path", [&](RawTar &t) { t.Add("hl", '1', "", outside_abs + "/canary"); }},
      {"hard link that climbs", [](RawTar &t) { t.Add("hl", '1', "", "../outside/canary"); }},
      {"hard link through a symlink",
       [&](RawTar &t) {
         t.Add("evil", '2', "", outside_abs);
         t.Add("hl", '1', "", "evil/canary");
       }},
      {"whiteout through a symlink",
       [&](RawTar &t) {
         t.Add("evil", '2', "", outside_abs);
         t.Add("evil/.wh.canary", '0');
       }},
      {"whiteout that escapes its directory", [](RawTar &t) { t.Add("sub/.wh..", '0'); }},
      {"opaque marker through a symlink",
       [&](RawTar &t) {
         t.Add("evil", '2', "", outside_abs);
         t.Add("evil/.wh..wh..opq", '0');
       }},
      {"file replacing a symlink to outside",
       [&](RawTar &t) {
         // The symbolic link is replaced by the file, never written through.
         t.Add("evil", '2', "", outside_abs + "/canary");
         t.Add("evil", '0', "pwned");
       }},
      {"file through a link to a host path missing inside",
       [&](RawTar &t) {
         // a is a link to a file outside; making a/b needs a as a directory, which must not be
         // made on the host.
         t.Add("a", '2', "", outside_abs + "/canary");
         t.Add("a/b", '0', "pwned", "", 0777);
       }},
      {"modes, owners and attributes through a link to a host directory",
       [&](RawTar &t) {
         // Owner, attribute, mode and times aimed at outside/deep/er through a link.
         t.Add("evil", '2', "", outside_abs + "/deep");
         t.Add("evil/er/", '5', "", "", 0777, {{"uid", "1"}, {"SCHILY.xattr.user.canary", "pwned"}});
         t.Add("evil/er/file", '0', "pwned", "", 04777, {{"mtime", "1"}});
       }},
      {"entry replacing the outside tree's own name through a link",
       [&](RawTar &t) {
         // up points to "..", so up/outside would name the real outside if followed on the host.
         t.Add("up", '2', "", "..");
         t.Add("up/outside/", '5', "", "", 0777, {{"uid", "1"}, {"mtime", "1"}});
       }},
      {"hard link to a link to outside, with a mode",
       [&](RawTar &t) {
         // A hard link to a link: the mode, owner and attribute must land on the link inside, not
         // on its target.
         t.Add("evil", '2', "", outside_abs + "/canary");
         t.Add("hl", '1', "", "evil", 04777, {{"uid", "1"}, {"SCHILY.xattr.user.canary", "pwned"}});
       }},
      {"directory over a link to outside",
       [&](RawTar &t) {
         t.Add("evil", '2', "", outside_abs);
         t.Add("evil/", '5', "", "", 0777, {{"uid", "1"}, {"mtime", "1"}});
       }},
      {"very long name", [](RawTar &t) { t.Add(std::string(300, 'a') + "/../../outside/canary", '0', "pwned"); }},
      {"name longer than a path may be",
       [](RawTar &t) {
         std::string deep;
         // 500 levels of 11 bytes make a name longer than PATH_MAX.
         for (int i = 0; i < 500; ++i) deep += "dddddddddd/";
         t.Add(deep + "../../outside/canary", '0', "pwned");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh target per case, so one case's links cannot feed the next.
    std::filesystem::remove_all(target_);
    std::filesystem::create_directories(target_);
    RawTar tar;
    c.fill(tar);
    Error err = Apply(tar.Finish());  // may fail; must not escape
    ExpectOutsideUntouched();
    // Only this case must fail, and with this exact message.
    if (std::string(c.name) == "whiteout that escapes its directory") {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "invalid whiteout name: .wh..: invalid archive");
    }
  }
  // A link to a host path is followed inside the target: the missing
  // directories are made there.
  std::filesystem::remove_all(target_);
  std::filesystem::create_directories(target_);
  RawTar through;
  through.Add("a", '2', "", outside_ + "/canary");
  through.Add("a/b", '0', "inside");
  ASSERT_FALSE(Apply(through.Finish()));
  // The link's host path is recreated under target, with canary made a directory there.
  EXPECT_EQ(ReadAll(target_ + outside_ + "/canary/b"), "inside");

  // Names that climb land inside, as if the target were "/".
  std::filesystem::remove_all(target_);
  std::filesystem::create_directories(target_);
  RawTar tar;
  // Same name as the first hostile case, now checked for where it lands.
  tar.Add("../outside/canary", '0', "inside");
  ASSERT_FALSE(Apply(tar.Finish()));
  EXPECT_EQ(ReadAll(target_ + "/outside/canary"), "inside");
  ExpectOutsideUntouched();
}

// libarchive reads type flags it does not know, and the contiguous file '7',
// as regular files; the applier refuses them by their own header, also
// behind extension headers and after entries with data.
TEST_F(ApplyTest, UnknownTypeFlagsAreRefused) {
  struct Case {
    const char *name;
    std::function<void(RawTar &)> fill;
    std::string error;  // empty: applies
  };
  // '7' is byte 55 and 'Z' byte 90, as UnhandledType prints them.
  const std::vector<Case> cases = {
      {"contiguous file", [](RawTar &t) { t.Add("f", '7', "data"); }, "unhandled tar header type 55"},
      {"unknown flag", [](RawTar &t) { t.Add("f", 'Z', "data"); }, "unhandled tar header type 90"},
      {"unknown flag behind a pax header",
       [](RawTar &t) {
         // A pax record puts an extension header before the entry's own.
         t.Add("f", 'Z', "data", "", 0644, {{"mtime", "1"}});
       },
       "unhandled tar header type 90"},
      {"unknown flag with a long name after a file with data",
       [](RawTar &t) {
         // 1000 bytes of data pad to two blocks, moving the following headers; the 150-byte name
         // does not fit the 100-byte name field.
         t.Add("first", '0', std::string(1000, 'x'));
         t.Add(std::string(150, 'n'), '7', "data");
       },
       "unhandled tar header type 55"},
      {"old regular file flag", [](RawTar &t) { t.Add("f", '\0', "data"); }, ""},
      {"regular file behind a pax header after a file with data",
       [](RawTar &t) {
         // 513 bytes pad to 1024, and the attribute adds a pax header before the long-named entry,
         // which must still read as regular.
         t.Add("first", '0', std::string(513, 'x'));
         t.Add(std::string(150, 'n'), '0', "data", "", 0644, {{"SCHILY.xattr.user.a", "1"}});
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target_);
    std::filesystem::create_directories(target_);
    RawTar tar;
    c.fill(tar);
    Error err = Apply(tar.Finish());
    if (c.error.empty()) {
      // Cases with no expected error must apply cleanly.
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    // A refused entry leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(target_ + "/f"));
  }
}

}  // namespace
}  // namespace tavik::rootfs

namespace tavik::rootfs {
namespace {

// A changeset is applied only when all of it hashes to its digest; anything
// else, however close, changes nothing and names both digests.
TEST_F(ApplyTest, ChangesetNotMatchingItsDigestChangesNothing) {
  // The reference stream, whose digest the cases below are checked against.
  RawTar original;
  original.Add("added.txt", '0', "from the checkpoint\n");
  original.Add(".wh.keep", '0');
  const std::string stream = original.Finish();
  const std::string tar = dir_ + "/diff.tar";
  ASSERT_FALSE(testutil::WriteString(tar, stream));
  auto digest = DigestFile(tar, nullptr);
  ASSERT_TRUE(digest.ok()) << digest.error().message();

  // The same entries plus one more, so its digest differs while its start matches.
  RawTar grown;
  grown.Add("added.txt", '0', "from the checkpoint\n");
  grown.Add(".wh.keep", '0');
  grown.Add("etc/planted", '0', "not from the checkpoint\n");
  struct Case {
    const char *name;
    std::string stream;
    std::string want;
  };
  // Each case pairs a stream with a digest that does not describe it; every one must fail before
  // touching target.
  const std::vector<Case> cases = {
      {"a file added", grown.Finish(), *digest},
      {"cut at an entry boundary", stream.substr(0, 1024), *digest},
      {"emptied", "", *digest},
      {"digest of other bytes", stream, "sha256:" + std::string(64, '0')},
      {"digest empty", stream, ""},
  };
  for (const Case &c : cases) {
    // keep is rewritten each round, so an applied .wh.keep would show as its removal.
    ASSERT_FALSE(testutil::WriteString(target_ + "/keep", "k"));
    ASSERT_FALSE(testutil::WriteString(tar, c.stream));
    // The stream's actual digest, which the error must name.
    auto got = DigestFile(tar, nullptr);
    ASSERT_TRUE(got.ok());
    Error err = ApplyVerifiedTarDiff(tar, target_, c.want);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find("does not match its digest"), std::string::npos) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(*got), std::string::npos) << c.name << ": " << err.message();
    // An empty expected digest is not searched for in the message.
    if (!c.want.empty()) {
      EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
    }
    EXPECT_EQ(ReadAll(target_ + "/keep"), "k") << c.name;
    EXPECT_FALSE(std::filesystem::exists(target_ + "/added.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(target_ + "/etc")) << c.name;
  }

  // The matching stream applies: added.txt appears and .wh.keep removes keep.
  ASSERT_FALSE(testutil::WriteString(tar, stream));
  ASSERT_FALSE(ApplyVerifiedTarDiff(tar, target_, *digest));
  EXPECT_EQ(ReadAll(target_ + "/added.txt"), "from the checkpoint\n");
  EXPECT_FALSE(std::filesystem::exists(target_ + "/keep"));
}

}  // namespace
}  // namespace tavik::rootfs
