// The tmpfs archiver against GNU tar: a tree with every kind of entry a
// container's tmpfs holds, archived the way CRIU's dump asks for it and
// extracted the way CRIU's restore does, comes back the same whichever of
// the two archived it and whichever extracted it. Archives made to attack
// the extraction leave nothing outside its directory.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/osutil/osutil.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace {

using tavik::testing::RunCommand;

std::string Ours() { return tavik::osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-tmpfs-tar"; }

// CRIU's two command lines (criu/filesystems.c), without the directory.
const std::vector<std::string> kCreate = {
    "--create",          "--gzip",        "--no-unquote",           "--no-wildcards",
    "--one-file-system", "--check-links", "--preserve-permissions", "--sparse",
    "--numeric-owner"};
const std::vector<std::string> kExtract = {"--extract", "--gzip", "--no-unquote", "--no-wildcards"};

// Runs `tar` (a program path) with CRIU's options `options` and
// --directory `dir`, standard input and output from and to the files named.
tavik::testing::CommandResult RunTar(const std::string &tar, const std::vector<std::string> &options,
                                     const std::string &dir, const std::string &in, const std::string &out) {
  std::vector<std::string> argv{
      "sh", "-c", "tar=$1; in=$2; out=$3; shift 3; \"$tar\" \"$@\" < \"$in\" > \"$out\"", "sh", tar, in, out};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--directory", dir});
  if (options == kCreate) argv.emplace_back(".");
  return RunCommand(argv);
}

// What a user of the restored tree would see of it: per entry its path,
// type, mode, owner, size, link target, link count and modification time;
// the device numbers; the files sharing the hard-linked inode; the blocks of
// the sparse file (its holes); each file's checksum.
std::string Listing(const std::string &dir) {
  auto r = RunCommand({"sh", "-c",
                       "cd \"$1\" && find . -printf '%p %y %m %U:%G %s %l %n %T@\\n' | sort"
                       " && stat -c '%n %t:%T' ./null ./loop && find . -samefile ./file | sort"
                       " && test \"$(stat -c %b ./sparse)\" -le 64 && echo sparse kept holes"
                       " && find . -type f -exec md5sum {} + | sort",
                       "sh", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Every kind of entry a tmpfs of a container holds, all dated in the past.
void MakeTree(const std::string &dir) {
  ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_FALSE(tavik::osutil::WriteFile(dir + "/file", "some data\n", 0640));
  ASSERT_EQ(::chown((dir + "/file").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::link((dir + "/file").c_str(), (dir + "/hardlink").c_str()), 0);
  ASSERT_FALSE(tavik::osutil::WriteFile(dir + "/setuid", "#!/bin/sh\n", 0755));
  ASSERT_EQ(::chmod((dir + "/setuid").c_str(), 04755), 0);
  ASSERT_EQ(::symlink("/proc/self/fd", (dir + "/fd").c_str()), 0);
  ASSERT_EQ(::symlink("pts/ptmx", (dir + "/ptmx").c_str()), 0);
  ASSERT_EQ(::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir + "/loop").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
  ASSERT_EQ(::mkfifo((dir + "/initctl").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/pts").c_str(), 0755), 0);
  ASSERT_FALSE(tavik::osutil::WriteFile(dir + "/pts/empty", "", 0600));
  ASSERT_EQ(::link((dir + "/file").c_str(), (dir + "/pts/third-link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/mqueue").c_str(), 0700), 0);
  // Data, a hole of 1 MiB, data, and a hole up to the end.
  ASSERT_EQ(RunCommand({"sh", "-c",
                        "cd \"$1\" && printf start > sparse && printf end | dd of=sparse bs=1 seek=1048576 "
                        "conv=notrunc 2>/dev/null && truncate -s 2M sparse",
                        "sh", dir})
                .status,
            0);
  // Directories last, so that their own times stay.
  ASSERT_EQ(RunCommand({"sh", "-c", "find \"$1\" -depth -exec touch -h -d @1500000000 {} +", "sh", dir}).status, 0);
}

TEST(TmpfsTarTest, EitherArchiverWithEitherExtractorGivesTheSameTree) {
  tavik::testing::TempDir temp;
  const std::string tree = temp.path() + "/tree";
  MakeTree(tree);
  // A socket is left out, by both.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", tree.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ::close(s);

  const std::string gnu = "/usr/bin/tar";
  std::string want;
  for (const auto &[maker, made_by] : {std::pair{gnu, "gnu"}, {Ours(), "ours"}}) {
    const std::string archive = temp.path() + "/" + made_by + ".tar.gz";
    auto created = RunTar(maker, kCreate, tree, "/dev/null", archive);
    ASSERT_EQ(created.status, 0) << made_by << ": " << created.err;
    for (const auto &[extractor, extracted_by] : {std::pair{gnu, "gnu"}, {Ours(), "ours"}}) {
      SCOPED_TRACE(std::string("archived by ") + made_by + ", extracted by " + extracted_by);
      // As CRIU's fresh tmpfs mount: an empty directory of default mode.
      const std::string into = temp.path() + "/" + made_by + "-" + extracted_by;
      ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
      auto extracted = RunTar(extractor, kExtract, into, archive, "/dev/null");
      ASSERT_EQ(extracted.status, 0) << extracted.err;
      const std::string got = Listing(into);
      if (want.empty()) {
        want = got;
        // The reference itself holds what the tree holds.
        for (const char *line : {". d 1777 0:0", "./file f 640 1234:5678 10  3 1500000000", "./setuid f 4755 ",
                                 "./fd l 777 0:0 13 /proc/self/fd", "./initctl p 600 ", "./null 1:3", "./loop 7:c8",
                                 "./pts/third-link", "sparse kept holes"}) {
          EXPECT_NE(want.find(line), std::string::npos) << line << " not in:\n" << want;
        }
        EXPECT_EQ(want.find("./log"), std::string::npos) << want;
      }
      EXPECT_EQ(got, want);
    }
  }
}

struct HostileEntry {
  std::string name;
  mode_t type;
  std::string link;  // symbolic link target, or hard link target with AE_IFREG
  std::string data;
};

// Writes `entries` as a gzip-compressed pax archive to `path`.
void WriteArchive(const std::string &path, const std::vector<HostileEntry> &entries) {
  archive *a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const HostileEntry &e : entries) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Each archive tries to reach outside the extraction directory "into" of
// `temp`: to create "outside/x" or to change "outside/victim".
TEST(TmpfsTarTest, ArchivesReachingOutsideAreRefused) {
  tavik::testing::TempDir temp;
  const std::string outside = temp.path() + "/outside";
  struct Case {
    const char *what;
    std::vector<HostileEntry> entries;
    const char *named;  // the entry the error names
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"../outside/x", AE_IFREG, "", "data"}}, "../outside/x"},
      {"absolute", {{outside + "/x", AE_IFREG, "", "data"}}, "/outside/x"},
      {"through an absolute symlink", {{"out", AE_IFLNK, outside, ""}, {"out/x", AE_IFREG, "", "data"}}, "out/x"},
      {"through a relative symlink",
       {{"out", AE_IFLNK, "../outside", ""}, {"out/victim", AE_IFREG, "", "data"}},
       "out/victim"},
      {"directory through a symlink", {{"out", AE_IFLNK, "../outside", ""}, {"out/x", AE_IFDIR, "", ""}}, "out/x"},
      {"hard link to an absolute name", {{"h", AE_IFREG, outside + "/victim", ""}}, "h"},
      {"hard link through dot-dot", {{"h", AE_IFREG, "../outside/victim", ""}}, "h"},
      {"hard link through a symlink", {{"out", AE_IFLNK, "../outside", ""}, {"h", AE_IFREG, "out/victim", ""}}, "h"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(temp.path() + "/into");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_FALSE(tavik::osutil::WriteFile(outside + "/victim", "untouched", 0644));
    ASSERT_EQ(::mkdir((temp.path() + "/into").c_str(), 0755), 0);
    const std::string archive = temp.path() + "/hostile.tar.gz";
    WriteArchive(archive, c.entries);

    auto r = RunTar(Ours(), kExtract, temp.path() + "/into", archive, "/dev/null");
    EXPECT_NE(r.status, 0);
    // One line, naming the entry, for CRIU's log.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    auto listing = RunCommand({"sh", "-c", "cd \"$1\" && find . && cat victim && stat -c %h victim", "sh", outside});
    EXPECT_EQ(listing.out, ".\n./victim\nuntouched1\n");
  }
}

// A damaged archive fails the restore too, not only a hostile one.
TEST(TmpfsTarTest, DamagedArchiveFails) {
  tavik::testing::TempDir temp;
  const std::string archive = temp.path() + "/damaged.tar.gz";
  ASSERT_FALSE(tavik::osutil::WriteFile(archive, "not gzip at all", 0644));
  auto r = RunTar(Ours(), kExtract, temp.path(), archive, "/dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Anything but CRIU's two calls goes to the system's tar.
TEST(TmpfsTarTest, OtherCallsReachTheSystemTar) {
  auto r = RunCommand({Ours(), "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GNU tar"), std::string::npos) << r.out;
}

}  // namespace
