// The export against a real, private containerd: containerd's own differ
// (`ctr snapshots diff`) is the reference for what the changeset holds.
#include "pkg/shim/rootfs/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/rootfs/apply.h"
#include "pkg/shim/rootfs/log.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/rootfs/rootfs_testutil.h"
#include "pkg/shim/rootfs/snapshots_client.h"
#include "tests/support/containerd_fixture.h"

namespace tavik::rootfs {
namespace {

using tavik::testing::ContainerdFixture;
using tavik::testing::UniqueName;
using testutil::Shell;

std::mutex g_log_mu;
std::vector<std::string> g_log;
// Runs on every log line of the export, on the thread that logs it.
std::function<void(const std::string &)> g_on_log;

void CaptureLog(const char *, unsigned, const char *message) {
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.push_back(message);
  }
  if (g_on_log) g_on_log(message);
}

// Signals one process, never a group or "every process" (pid 0 or -1).
void SignalOne(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

// Whether a mount made by an export shows in a mount table.
bool HasExportMount(const std::string &mountinfo) { return mountinfo.find("/containerd-mount") != std::string::npos; }

bool Logged(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  for (const auto &l : g_log) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// kill() returns before a stop has reached every thread: a request already
// on a running thread would still be answered. Waits until each thread of
// `pid` is stopped, so that the next call meets a containerd that is.
void StopAndWait(pid_t pid) {
  SignalOne(pid, SIGSTOP);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < give_up) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string stat = ReadAll(task.path().string() + "/stat");
      auto paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
      char state = stat[paren + 2];
      if (state != 'T' && state != 't') all_stopped = false;
    }
    if (all_stopped) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Sha256(const std::string &path) {
  auto r = tavik::testing::RunCommand({"sha256sum", path}, tavik::testing::WithTimeout(30));
  return "sha256:" + r.out.substr(0, 64);
}

class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = ContainerdFixture::Start();
    ASSERT_TRUE(f.ok()) << f.error().message();
    containerd_ = f->release();
    SetLogSink(CaptureLog);
  }
  static void TearDownTestSuite() {
    delete containerd_;
    containerd_ = nullptr;
  }

  void SetUp() override {
    ns_ = UniqueName("ns");
    dir_ = "/tmp/" + UniqueName("export");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_log.clear();
    }
  }
  void TearDown() override {
    g_on_log = nullptr;
    (void)tavik::testing::UnmountBelow(dir_);
    std::filesystem::remove_all(dir_);
  }

  std::string Ctr(const std::vector<std::string> &args) {
    auto out = containerd_->CtrOk(args, ns_);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : "";
  }

  // Makes snapshot `key` on `parent` and runs `script` with $M set to its
  // mount point.
  void Populate(const std::string &key, const std::string &parent, const std::string &script,
                const std::string &socket_name = "") {
    Ctr({"snapshots", "prepare", key, parent});
    std::string m = dir_ + "/mnt-" + key;
    ASSERT_EQ(::mkdir(m.c_str(), 0755), 0);
    ASSERT_FALSE(containerd_->MountSnapshot(key, ns_, m));
    Error err = Shell("M=" + m + "\n" + script);
    if (!socket_name.empty()) MakeSocket(m + "/" + socket_name);
    ASSERT_FALSE(tavik::testing::UnmountBelow(m));
    ASSERT_FALSE(err) << err.message();
  }

  static void MakeSocket(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  // A mounted copy of a snapshot's tree: a view of a committed snapshot, the
  // live mounts of an active one.
  std::string Mounted(const std::string &key, bool view) {
    std::string m = dir_ + "/look-" + key;
    ::mkdir(m.c_str(), 0755);
    std::string k = key;
    if (view) {
      k = key + "-look";
      Ctr({"snapshots", "view", k, key});
    }
    EXPECT_FALSE(containerd_->MountSnapshot(k, ns_, m));
    return m;
  }

  std::string UnpackWithContainerd(const std::string &layer, const std::string &digest);

  static ContainerdFixture *containerd_;
  std::string ns_, dir_;
};

ContainerdFixture *ExportTest::containerd_ = nullptr;

constexpr char kParentScript[] = R"(
mkdir -p $M/keep $M/del-dir/sub $M/redo-dir
echo keep > $M/keep/file
echo del > $M/del-file
echo a > $M/del-dir/a; echo b > $M/del-dir/sub/b
echo old > $M/redo-dir/old
echo mode > $M/mode-only; chmod 644 $M/mode-only
echo owner > $M/owner-only
echo second > $M/second-name
echo caps > $M/cap-old
printf aaaa > $M/rewrite; touch -d @1700000000 $M/rewrite
printf same > $M/whole-same; touch -d @1700000000 $M/whole-same
echo hl > $M/hl-a; ln $M/hl-a $M/hl-b
)";

constexpr char kChildScript[] = R"(
mkdir -p $M/keep/new-dir/nested; echo new > $M/keep/new-dir/nested/new-file
rm $M/del-file
rm -rf $M/del-dir
rm -rf $M/redo-dir; mkdir $M/redo-dir; echo new > $M/redo-dir/new
chmod 600 $M/mode-only
chown 1000:1000 $M/owner-only
ln -s keep/file $M/symlink
mkfifo $M/fifo
mknod $M/dev c 1 3
echo pair > $M/new-hl-1; ln $M/new-hl-1 $M/new-hl-2
ln $M/second-name $M/second-name-2
echo capfile > $M/capfile; setcap cap_net_raw+ep $M/capfile
setcap cap_net_admin+ep $M/cap-old
printf bbbb > $M/rewrite; touch -d @1700000000 $M/rewrite
touch -d @1700000000 $M/whole-same
)";

// Every kind of change at once: the same entries, in the same order, with
// the same headers and contents as containerd's own differ (whiteout times
// aside); the digest is the file's SHA-256; both changesets turn the parent
// into the child under our applier; GNU tar reads ours.
TEST_F(ExportTest, MatchesContainerdDifferForEveryKindOfChange) {
  std::string base = UniqueName("base"), child = UniqueName("child");
  Populate(base + "-a", "", kParentScript);
  Ctr({"snapshots", "commit", base, base + "-a"});
  Populate(child, base, kChildScript, "sock");

  auto digest = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  const std::string ours = dir_ + "/rootfs-diff.tar";
  EXPECT_EQ(*digest, Sha256(ours));

  const std::string theirs = dir_ + "/containerd-diff.tar";
  ASSERT_FALSE(testutil::WriteString(
      theirs, Ctr({"snapshots", "diff", "--media-type", "application/vnd.oci.image.layer.v1.tar", base, child})));

  auto got = testutil::ReadTar(ours);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto want = testutil::ReadTar(theirs);
  ASSERT_TRUE(want.ok()) << want.error().message();
  std::string got_list, want_list;
  for (auto *list : {&*got, &*want}) {
    for (auto &e : *list) {
      if (osutil::BaseName(e.name).rfind(".wh.", 0) == 0) e.mtime = 0;  // whiteout times aside
    }
  }
  for (const auto &e : *got) got_list += testutil::Describe(e) + "\n";
  for (const auto &e : *want) want_list += testutil::Describe(e) + "\n";
  EXPECT_EQ(got_list, want_list);
  EXPECT_TRUE(*got == *want);

  // The scenario reaches every rule it is meant to.
  auto has = [&](const std::string &name) {
    for (const auto &e : *got) {
      if (e.name == name) return true;
    }
    return false;
  };
  for (const char *name : {"keep/", "keep/new-dir/", "keep/new-dir/nested/new-file", ".wh.del-file", ".wh.del-dir",
                           "redo-dir/new", "mode-only", "owner-only", "symlink", "fifo", "dev", "new-hl-2",
                           "second-name", "capfile", "cap-old", "rewrite"}) {
    EXPECT_TRUE(has(name)) << name << "\n" << got_list;
  }
  for (const char *name : {"sock", "whole-same", "hl-a", "hl-b", "keep/file", "del-dir/a"}) {
    EXPECT_FALSE(has(name)) << name << "\n" << got_list;
  }

  // No view, no temporary mount left behind.
  EXPECT_EQ(Ctr({"snapshots", "ls"}).find("lower-key"), std::string::npos);
  for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("containerd-mount", 0), std::string::npos) << entry.path();
  }

  // Apply, both ways, onto copies of the parent.
  std::string parent_tree = Mounted(base, true);
  std::string child_tree = Mounted(child, false);
  auto want_tree = testutil::ReadTree(child_tree);
  ASSERT_TRUE(want_tree.ok()) << want_tree.error().message();
  want_tree->erase("sock");  // a tar cannot carry a socket
  for (const auto &[name, tar] : {std::pair{"theirs", theirs}, std::pair{"ours", ours}}) {
    std::string copy = dir_ + "/copy-" + name;
    ASSERT_FALSE(Shell("mkdir " + copy + " && cp -a " + parent_tree + "/. " + copy + "/"));
    ASSERT_FALSE(ApplyTarDiff(tar, copy)) << name;
    auto tree = testutil::ReadTree(copy);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(testutil::CompareTrees(*want_tree, *tree), "") << name;
    struct stat a, b;
    ASSERT_EQ(::lstat((copy + "/new-hl-1").c_str(), &a), 0);
    ASSERT_EQ(::lstat((copy + "/new-hl-2").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << name << ": hard links kept together";
  }

  auto list = tavik::testing::RunCommand({"tar", "-tvf", ours}, tavik::testing::WithTimeout(30));
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  ASSERT_EQ(::mkdir((dir_ + "/gnu").c_str(), 0755), 0);
  auto extract = tavik::testing::RunCommand({"tar", "--xattrs", "-xpf", ours, "-C", dir_ + "/gnu"},
                                            tavik::testing::WithTimeout(30));
  EXPECT_EQ(extract.status, 0);
  // Whiteouts carry the moment the export began rounded to the nearest
  // second, as containerd's own do, so GNU tar may find them up to half a
  // second in the future; nothing else may draw a word from it.
  std::istringstream complaints(extract.err);
  for (std::string line; std::getline(complaints, line);) {
    EXPECT_TRUE(line.find("/.wh.") != std::string::npos || line.rfind("tar: .wh.", 0) == 0) << line;
    EXPECT_NE(line.find("s in the future"), std::string::npos) << line;
  }

  // The log lines of an export, in order.
  std::vector<std::string> order = {
      "Exporting rootfs diff to tar, dst: " + ours,           "Got lower snapshot mount, Mount: [{",
      "Got upper snapshot mount, Mount: [{overlay overlay [", "Mounted lower snapshot to temp dir, path: ",
      "Mounted upper snapshot to temp dir, path: ",           "Start writing rootfs-diff, lowerRoot: ",
      "Diff written successfully, digest: " + *digest};
  std::lock_guard<std::mutex> lock(g_log_mu);
  ASSERT_GE(g_log.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(g_log[i].rfind(order[i], 0), 0u) << g_log[i];
}

// A lower view left behind by an export that was killed no longer blocks
// the container's exports: it is removed and made again.
TEST_F(ExportTest, StaleLowerViewIsReplaced) {
  std::string base = UniqueName("base"), child = UniqueName("child");
  Populate(base + "-a", "", "echo x > $M/file");
  Ctr({"snapshots", "commit", base, base + "-a"});
  Populate(child, base, "echo y > $M/new");
  Ctr({"snapshots", "view", "tavik-agent-" + child + "-lower-key", base});

  auto digest = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  auto entries = testutil::ReadTar(dir_ + "/rootfs-diff.tar");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "new");
  EXPECT_EQ(Ctr({"snapshots", "ls"}).find("lower-key"), std::string::npos);
}

// Has containerd itself apply `layer` (its own applier, Go's archive/tar):
// an image whose only layer it is, imported and unpacked for overlayfs.
// Returns the directory where the unpacked snapshot is mounted.
std::string ExportTest::UnpackWithContainerd(const std::string &layer, const std::string &digest) {
  const std::string layout = dir_ + "/image-layout", image = dir_ + "/image.tar";
  const std::string name = "localhost/tavik/" + UniqueName("layer") + ":latest";
  Error err = Shell(Sprintf(R"SH(
layout=%s; layer=%s; name=%s
mkdir -p $layout/blobs/sha256
blob() { d=$(sha256sum "$1" | cut -d' ' -f1); cp "$1" $layout/blobs/sha256/$d; echo "$d $(stat -c %%s "$1")"; }
l=$(blob $layer); ld=${l%% *}; ls=${l#* }
printf '{"architecture":"%%s","os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:%%s"]}}' \
  "$(dpkg --print-architecture)" $ld > $layout/../config.json
c=$(blob $layout/../config.json); cd=${c%% *}; cs=${c#* }
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%%s","size":%%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%%s","size":%%s}]}' \
  $cd $cs $ld $ls > $layout/../manifest.json
m=$(blob $layout/../manifest.json); md=${m%% *}; ms=${m#* }
printf '{"imageLayoutVersion":"1.0.0"}' > $layout/oci-layout
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%%s","size":%%s,"annotations":{"io.containerd.image.name":"%%s"}}]}' \
  $md $ms $name > $layout/index.json
tar -cf %s -C $layout .
)SH",
                            layout, layer, name, image));
  EXPECT_FALSE(err) << err.message();
  Ctr({"images", "import", "--snapshotter", "overlayfs", image});
  // A single layer's snapshot is named by its digest (its chain id).
  return Mounted(digest, true);
}

// A file with holes costs nothing but its data: the stream carries it as a
// sparse entry, both appliers give back the same bytes, and ours gives back
// the holes too.
TEST_F(ExportTest, SparseFilesTravelWithTheirHoles) {
  std::string base = UniqueName("base"), child = UniqueName("child");
  Populate(base + "-a", "", "mkdir $M/data");
  Ctr({"snapshots", "commit", base, base + "-a"});
  constexpr char kGiB[] = "1073741824";
  Populate(child, base,
           Sprintf(R"(
# A few data blocks spread over 1 GiB, data at the very end.
truncate -s %s $M/data/big
for off in 0 4096 262144 536870912; do printf 'block at %%s' $off | dd of=$M/data/big bs=4096 seek=$((off / 4096)) conv=notrunc status=none; done
printf tail | dd of=$M/data/big bs=1 seek=$((%s - 4)) conv=notrunc status=none
# Nothing but a hole; a hole first and last.
truncate -s 10M $M/data/empty
truncate -s 3M $M/data/middle; printf middle | dd of=$M/data/middle bs=4096 seek=256 conv=notrunc status=none
)",
                   kGiB, kGiB));

  auto digest = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  const std::string ours = dir_ + "/rootfs-diff.tar";
  EXPECT_EQ(*digest, Sha256(ours));
  EXPECT_LT(std::filesystem::file_size(ours), 1u << 20);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootfs-diff.tar.partial"));

  std::string upper = Mounted(child, false);
  auto same_bytes = [&](const std::string &a, const std::string &b) {
    return tavik::testing::RunCommand({"cmp", a, b}, tavik::testing::WithTimeout(120)).status == 0;
  };

  // Our applier: same bytes, holes kept.
  std::string copy = dir_ + "/copy";
  ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
  ASSERT_FALSE(ApplyTarDiff(ours, copy));
  for (const char *name : {"data/big", "data/empty", "data/middle"}) {
    SCOPED_TRACE(name);
    struct stat want, got;
    ASSERT_EQ(::stat((upper + "/" + name).c_str(), &want), 0);
    ASSERT_EQ(::stat((copy + "/" + name).c_str(), &got), 0);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_LE(got.st_blocks, want.st_blocks + 64) << "written back without its holes";
    EXPECT_TRUE(same_bytes(upper + "/" + name, copy + "/" + name));
  }

  // containerd's applier reads the same stream to the same bytes.
  std::string theirs = UnpackWithContainerd(ours, *digest);
  for (const char *name : {"data/big", "data/empty", "data/middle"}) {
    EXPECT_TRUE(same_bytes(upper + "/" + name, theirs + "/" + name)) << name;
  }
}

// The agent killed in the middle of an export: its mounts never showed
// outside its own process and went with it, its view is held by a lease
// that expires on its own, no rootfs-diff.tar looks whole, and the next
// export of the container works.
TEST_F(ExportTest, KilledExportLeavesNoMountAndALeasedView) {
  std::string base = UniqueName("base"), child = UniqueName("child");
  Populate(base + "-a", "", "echo x > $M/file");
  Ctr({"snapshots", "commit", base, base + "-a"});
  Populate(child, base, "echo y > $M/new");

  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string helper = osutil::JoinPath(exe, "../rootfs_export_test_child");
  const std::string deadline_ms = "120000";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GT(pid, -1);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(helper.c_str(), helper.c_str(), containerd_->socket().c_str(), dir_.c_str(), child.c_str(), ns_.c_str(),
            "Start writing rootfs-diff", deadline_ms.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      if (reaped) return;
      SignalOne(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  std::string said;
  char buf[256];
  ssize_t n;
  while (said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, n);
  ::close(out[0]);
  ASSERT_EQ(said, "stopped\n");

  // Both trees are mounted, in the exporting thread's namespace only.
  bool child_mounts = false;
  for (const auto &task : std::filesystem::directory_iterator(Sprintf("/proc/%d/task", pid))) {
    child_mounts = child_mounts || HasExportMount(ReadAll(task.path().string() + "/mountinfo"));
  }
  EXPECT_TRUE(child_mounts);
  EXPECT_FALSE(HasExportMount(ReadAll("/proc/self/mountinfo")));

  // The view belongs to a lease that expires a little after the deadline.
  EXPECT_NE(Ctr({"snapshots", "ls"}).find("tavik-agent-" + child + "-lower-key"), std::string::npos);
  std::istringstream leases(Ctr({"leases", "ls"}));
  std::string line, lease_id;
  std::time_t expire = 0;
  while (std::getline(leases, line)) {
    if (line.rfind("tavik-agent-export-", 0) != 0) continue;
    lease_id = line.substr(0, line.find(' '));
    auto at = line.find("containerd.io/gc.expire=");
    ASSERT_NE(at, std::string::npos) << line;
    std::tm tm{};
    ASSERT_NE(::strptime(line.c_str() + at + 24, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << line;
    expire = ::timegm(&tm);
  }
  ASSERT_NE(lease_id, "");
  std::time_t now = std::time(nullptr);
  EXPECT_GT(expire, now + 120);        // beyond the frozen deadline...
  EXPECT_LT(expire, now + 120 + 300);  // ...but not for long

  SignalOne(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  reap.reaped = true;
  EXPECT_FALSE(HasExportMount(ReadAll("/proc/self/mountinfo")));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootfs-diff.tar"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/rootfs-diff.tar.partial"));

  auto digest = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, Sha256(dir_ + "/rootfs-diff.tar"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootfs-diff.tar.partial"));
  // This export's own lease is gone with it; the killed one's waits for its
  // expiry.
  std::string after = Ctr({"leases", "ls"});
  std::size_t ours = 0;
  for (std::size_t at = after.find("tavik-agent-export-"); at != std::string::npos;
       at = after.find("tavik-agent-export-", at + 1)) {
    ++ours;
  }
  EXPECT_EQ(ours, 1u) << after;
  EXPECT_NE(after.find(lease_id), std::string::npos);
}

// A frozen container never waits past the deadline: not for a containerd
// that stops answering before or during the export, nor for a walk that
// is still going when the deadline passes. The export then fails with a
// cause that says so, leaves nothing mounted and no rootfs-diff.tar, and
// the next export works once containerd answers again.
TEST_F(ExportTest, ExportStopsAtTheFrozenDeadline) {
  std::string base = UniqueName("base");
  Populate(base + "-a", "", "echo x > $M/file");
  Ctr({"snapshots", "commit", base, base + "-a"});

  struct Case {
    const char *name;
    bool stop_before;       // SIGSTOP containerd before the export begins
    const char *stop_at;    // SIGSTOP containerd at this log line
    const char *expire_at;  // hold the export at this log line until the deadline passes
    const char *step;       // the step that the error names
  };
  const Case cases[] = {
      {"containerd stopped before the export", true, nullptr, nullptr, ""},
      {"containerd stopped after the view", false, "Got lower snapshot mount", nullptr, "containerd Mounts: "},
      {"deadline passes during the walk", false, nullptr, "Start writing rootfs-diff", "rootfs export walk: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string child = UniqueName("child");
    Populate(child, base, "echo y > $M/new");
    struct Continue {
      pid_t pid;
      ~Continue() { SignalOne(pid, SIGCONT); }
    } resume_containerd{containerd_->pid()};
    Deadline deadline(Deadline::Clock::now() + std::chrono::seconds(2));
    g_on_log = [&](const std::string &message) {
      if (c.stop_at && message.rfind(c.stop_at, 0) == 0) StopAndWait(containerd_->pid());
      if (c.expire_at && message.rfind(c.expire_at, 0) == 0) {
        while (!deadline.Passed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    if (c.stop_before) StopAndWait(containerd_->pid());

    auto digest = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_, deadline);
    g_on_log = nullptr;
    SignalOne(containerd_->pid(), SIGCONT);
    ASSERT_FALSE(digest.ok());
    EXPECT_TRUE(Is(digest.error(), ErrDeadlinePassed)) << digest.error().message();
    EXPECT_NE(digest.error().message().find(std::string(c.step) + "the frozen deadline passed"), std::string::npos)
        << digest.error().message();
    EXPECT_FALSE(HasExportMount(ReadAll("/proc/self/mountinfo")));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootfs-diff.tar"));

    auto again = ExportRootfsDiff(containerd_->socket(), dir_, child, ns_);
    ASSERT_TRUE(again.ok()) << again.error().message();
    std::filesystem::remove(dir_ + "/rootfs-diff.tar");
  }
}

TEST_F(ExportTest, UnknownSnapshot) {
  auto digest = ExportRootfsDiff(containerd_->socket(), dir_, "nope", ns_);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "snapshot nope does not exist: not found");
  EXPECT_TRUE(Logged("Cannot get snapshot info, error: snapshot nope does not exist: not found"));
  // The file was made before containerd was asked, under its temporary
  // name: a failed export leaves no rootfs-diff.tar that looks whole.
  EXPECT_EQ(ReadAll(dir_ + "/rootfs-diff.tar.partial"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootfs-diff.tar"));
}

TEST_F(ExportTest, ConnectionFailures) {
  // A socket that this user may not write: refused before any dial.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string text = "setuid failed";
    if (::setegid(65534) == 0 && ::seteuid(65534) == 0) {
      auto client = newContainerdClient("default", containerd_->socket());
      text = client.ok() ? "connected" : client.error().message();
    }
    ssize_t n = ::write(pipefd[1], text.data(), text.size());
    ::_exit(n < 0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, Sprintf("access containerd socket %q, err: permission denied", containerd_->socket()));

  // The "unix://" form names the same socket.
  auto client = newContainerdClient(ns_, "unix://" + containerd_->socket());
  EXPECT_TRUE(client.ok()) << client.error().message();

  // A namespace that gRPC could not carry is refused, not a crash.
  EXPECT_FALSE(newContainerdClient("bad\nns", containerd_->socket()).ok());

  // A containerd that is gone: its socket refuses at once, well before the
  // 10 s readiness limit; a removed socket fails the access check.
  auto other = ContainerdFixture::Start();
  ASSERT_TRUE(other.ok()) << other.error().message();
  std::string socket = (*other)->socket();
  (*other)->Kill();
  auto start = std::chrono::steady_clock::now();
  auto digest = ExportRootfsDiff(socket, dir_, "c1", ns_);
  ASSERT_FALSE(digest.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(digest.error().message().rfind(Sprintf("failed to dial %q: ", socket), 0), 0u) << digest.error().message();
  EXPECT_NE(digest.error().message().find("connection refused"), std::string::npos) << digest.error().message();
  EXPECT_TRUE(Logged("Failed to connect to containerd, error: failed to dial"));
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  digest = ExportRootfsDiff(socket, dir_, "c1", ns_);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), Sprintf("access containerd socket %q, err: no such file or directory", socket));
}

TEST_F(ExportTest, MissingLocation) {
  auto digest = ExportRootfsDiff(containerd_->socket(), dir_ + "/absent", "c1", ns_);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "open " + dir_ + "/absent/rootfs-diff.tar.partial: no such file or directory");
  EXPECT_TRUE(Logged("Cannot create file dst: " + dir_ + "/absent/rootfs-diff.tar.partial, error: open "));
}

}  // namespace
}  // namespace tavik::rootfs
