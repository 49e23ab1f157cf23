// The create and start handlers with a fake runc first on PATH that records
// its argument list and environment, and the "mock" rootfs engine.
#include "pkg/shim/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/config.h"
#include "pkg/shim/runtime/runtime.h"
#include "pkg/shim/start.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

using nlohmann::json;

// A missing file yields an empty string, so a search in a log that was never written simply finds
// nothing.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the data is on disk before the next
// line runs.
void Write(const std::string &path, const std::string &data) { std::ofstream(path) << data; }

// lstat is used, so a dangling symlink counts as existing.
bool Exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Splitting on '\n' leaves no empty last entry after a trailing newline, so the fake runc's printf
// output gives exactly one entry per argument.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// ASSERT_EQ here returns only from this helper, not from the calling test; the 20-second timeout
// bounds each ip call.
void Ip(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  tavik::testing::CommandOptions options;
  options.timeout_s = 20;
  auto r = tavik::testing::RunCommand(argv, options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Records "$@" one per line and its environment; answers "state" from
// state.json; fails a restore when the file "fail" names a log to write to.
constexpr char kFakeRunc[] = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args"
tr '\0' '\n' < /proc/$$/environ > "$d/env"  # as exec'd, not as the shell reorders it
for a in "$@"; do
  if [ "$a" = state ]; then
    [ -f "$d/state.json" ] || { echo "container does not exist" >&2; exit 1; }
    cat "$d/state.json"; exit 0
  fi
done
if [ -f "$d/fail" ]; then
  echo '{"level":"error","msg":"criu failed: type RESTORE errno 0"}' >> "$(cat "$d/fail")"
  exit 1
fi
exit 0
)SH";

// Each test gets a temp dir holding bin/ (with the fake runc first on PATH), bundle/rootfs and
// ckpt/image, plus a reset mock-engine config and a fresh container id. execRuntime is replaced,
// so pass-throughs are counted rather than run.
class RestoreTest : public ::testing::Test {
 public:  // table cases arrange the fixture through lambdas
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    bundle_ = dir_ + "/bundle";
    image_ = dir_ + "/ckpt";
    // Parents are listed before their children, and mkdir errors are ignored, so running SetUp
    // again after TearDown (which empties dir_ but keeps it) recreates the tree.
    for (const auto &d : {bin_, bundle_, bundle_ + "/rootfs", image_, image_ + "/image"}) ::mkdir(d.c_str(), 0755);
    Write(bin_ + "/runc", kFakeRunc);
    ::chmod((bin_ + "/runc").c_str(), 0755);
    // Saved so that TearDown can put PATH back, and so the first test can check the exact PATH
    // that runc received.
    old_path_ = osutil::Getenv("PATH");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("CRIU_LOG_LEVEL", "4", 1);  // the agent's own value must not reach CRIU

    // The config is reset before the engine is named and defaults are filled, so nothing carries
    // over from an earlier test or table case.
    Config() = ShimConfig{};
    Config().EngineName = "mock";
    Config().SetDefault();
    // counter_ is shared across all fixtures, so every SetUp, including the repeated ones in table
    // cases, gets a new id (c0, c1, ...). That keeps restore directories and namespace names
    // apart.
    id_ = "c" + std::to_string(counter_++);
    root_ = "/run/containerd/runc/k8s.io";
    // A containerd-style create line; a restore rewrites "create" into "restore" and appends its
    // own flags before the id.
    command_ = {"tavik-agent",
                "--root",
                root_,
                "--log",
                bundle_ + "/log.json",
                "--log-format",
                "json",
                "create",
                "--bundle",
                bundle_,
                "--pid-file",
                bundle_ + "/init.pid",
                id_};
    passed_through_ = 0;
    // The hook returns success without running anything; passed_through_ is 1 when create or start
    // went to the runtime unchanged and 0 when the agent handled it itself.
    execRuntime = [this](const std::vector<std::string> &, const std::vector<std::string> &) {
      ++passed_through_;
      return Error{};
    };
    log_ = dir_ + "/agent.log";
    // The agent writes its log here, and the tests search it for ": <message>\n".
    glog::InitLog("[tavik-agent] ", log_);

    // A minimal spec with pid and mount namespaces only; there is no network namespace until
    // UseNetns adds one, which the host-network case relies on.
    spec_ = {
        {"ociVersion", "1.0.2"},
        {"process", {{"args", {"sh"}}, {"env", {"PATH=/bin"}}}},
        {"root", {{"path", "rootfs"}}},
        {"mounts", json::array()},
        {"linux", {{"namespaces", {{{"type", "pid"}}, {{"type", "mount"}}}}}},
    };
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("CRIU_LOG_LEVEL");
    execRuntime = ExecRealRuntime;
    glog::InitLog("[tavik] ", "");
    // netns_ is set only by UseNetns, and the result of the delete is ignored.
    if (!netns_.empty()) {
      tavik::testing::CommandOptions options;
      options.timeout_s = 20;
      tavik::testing::RunCommand({"ip", "netns", "del", netns_}, options);
    }
    // Empty, so that a case that sets the fixture up again starts afresh.
    std::error_code ignored;
    // With an error_code the iteration cannot throw; only the entries are removed, so dir_ itself
    // stays.
    for (const auto &entry : std::filesystem::directory_iterator(dir_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  // The agent reads its restore settings from the spec's process env, not its own environment; the
  // CRIU_LOG_LEVEL=4 set in SetUp must not win over these.
  void AddEnv(const std::string &entry) { spec_["process"]["env"].push_back(entry); }
  // Must come after the last change to spec_, since Create reads config.json from the bundle.
  void WriteSpec() { Write(bundle_ + "/config.json", spec_.dump()); }

  // A namespace with one veth end holding `cidrs`, named in the spec.
  void UseNetns(const std::vector<std::string> &cidrs) {
    // The pid and the id keep parallel test processes and repeated cases from sharing a namespace.
    netns_ = "tavik-rt" + std::to_string(::getpid()) + "-" + id_;
    Ip({"netns", "add", netns_});
    Ip({"-n", netns_, "link", "set", "lo", "up"});
    // The veth gives the namespace a non-loopback device; nodad makes IPv6 addresses usable at
    // once, without duplicate address detection.
    Ip({"-n", netns_, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"});
    for (const auto &cidr : cidrs) Ip({"-n", netns_, "addr", "add", cidr, "dev", "eth0", "nodad"});
    spec_["linux"]["namespaces"].push_back({{"type", "network"}, {"path", "/run/netns/" + netns_}});
  }

  // Parses command_ the way the shim would, then sets the process environment (fake runc first on
  // PATH) before calling screate; a false Error means success.
  Error Create() {
    auto args = initShimArgs(command_);
    EXPECT_TRUE(args.ok());
    args->env = osutil::Environ();
    return screate(*args);
  }

  // The entries that runc saw, without those of the test's own environment.
  std::vector<std::string> CriuEnv() {
    std::vector<std::string> out;
    for (const auto &line : Lines(ReadAll(bin_ + "/env"))) {
      // Entries keep the order runc was executed with, because the fake runc copies
      // /proc/$$/environ unchanged.
      for (const char *name : {"CRIU_", "INETSK_", "SNAPSHOT_"}) {
        if (line.rfind(name, 0) == 0) out.push_back(line);
      }
    }
    return out;
  }

  // For id c3 this is /var/run/tavik/restore/k8s.io_c3, outside the temp dir.
  std::string RestoreDir() const { return "/var/run/tavik/restore/k8s.io_" + id_; }
  std::string WorkPath() const { return RestoreDir() + "/work"; }

  static inline int counter_ = 0;
  testing::TempDir temp_;
  std::string dir_, bin_, bundle_, image_, old_path_, id_, root_, log_, netns_;
  std::vector<std::string> command_;
  int passed_through_ = 0;
  json spec_;
};

TEST_F(RestoreTest, RuncGetsTheRewrittenCreateLineAndTheRestoreEnvironment) {
  // Both families are present, but only the IPv4 address may appear as INETSK_LOCAL_IPV4_KEY.
  UseNetns({"10.1.2.3/24", "fe80::1/64"});
  // An out-of-range level in the spec must fall back to 1, as the log lines below confirm.
  AddEnv("CRIU_LOG_LEVEL=7");
  // The ".." and the trailing slash must be cleaned to ckpt2, and the images are read from its
  // "image" subdirectory.
  AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + dir_ + "/ckpt/../ckpt2/");
  // Two mounts at /dev/shm; the source of the bind one becomes SNAPSHOT_LINK_REMAP_SRC, and its
  // tar lands in the image path.
  spec_["mounts"] = {{{"destination", "/dev/shm"}, {"type", "tmpfs"}, {"source", "shm"}},
                     {{"destination", "/dev/shm"}, {"type", "bind"}, {"source", "/var/lib/sandboxes/abc/shm"}}};
  ::mkdir((dir_ + "/ckpt2").c_str(), 0755);
  WriteSpec();

  ASSERT_FALSE(Create()) << ReadAll(log_);
  EXPECT_EQ(passed_through_, 0);
  // The original flags keep their order, "create" becomes "restore", and --detach, --ext-unix-sk,
  // --file-locks and the two paths come before the id.
  std::vector<std::string> want_args{"--root",
                                     root_,
                                     "--log",
                                     bundle_ + "/log.json",
                                     "--log-format",
                                     "json",
                                     "restore",
                                     "--bundle",
                                     bundle_,
                                     "--pid-file",
                                     bundle_ + "/init.pid",
                                     "--detach",
                                     "--ext-unix-sk",
                                     "--file-locks",
                                     "--image-path",
                                     dir_ + "/ckpt2/image",
                                     "--work-path",
                                     WorkPath(),
                                     id_};
  EXPECT_EQ(Lines(ReadAll(bin_ + "/args")), want_args);
  // Order matters: the list is compared exactly as runc received it.
  EXPECT_EQ(CriuEnv(), (std::vector<std::string>{
                           "CRIU_FAULT=130",
                           "CRIU_CALL_BY_TAVIK=1",
                           "CRIU_LOG_LEVEL=1",
                           "INETSK_LOCAL_IPV4_KEY=10.1.2.3",
                           "SNAPSHOT_LINK_REMAP_SRC=/var/lib/sandboxes/abc/shm",
                           "SNAPSHOT_LINK_REMAP_DST=" + dir_ + "/ckpt2/rootfs-external-diff.tar",
                           "CRIU_CONFIG_FILE=" + RestoreDir() + "/criu.conf",
                       }));
  // CRIU runs the network script when the namespace exists; without a
  // record in the checkpoint it brings the loopback up. No connection comes
  // back, so the namespace needs no lock.
  EXPECT_EQ(ReadAll(RestoreDir() + "/criu.conf"), "network-lock skip\naction-script " + RestoreDir() + "/actions.sh\n");
  // actions.sh hands the setup-namespaces hook to network.sh, which applies network.batch.
  EXPECT_NE(ReadAll(RestoreDir() + "/actions.sh").find("setup-namespaces) exec " + RestoreDir() + "/network.sh ;;"),
            std::string::npos);
  EXPECT_EQ(ReadAll(RestoreDir() + "/network.batch"), "link set dev lo up\n");
  EXPECT_EQ(::access((RestoreDir() + "/network.sh").c_str(), X_OK), 0);
  EXPECT_TRUE(Exists(WorkPath()));
  EXPECT_TRUE(Exists(bundle_ + "/log.json"));
  // CRIU extracts the tmpfs mounts with the agent's archiver, found beside
  // the running program (this test's build links it there): "tar" first on
  // the PATH that runc hands CRIU.
  std::string path;
  // Only the last PATH= entry is kept if more than one appears.
  for (const auto &line : Lines(ReadAll(bin_ + "/env"))) {
    if (line.rfind("PATH=", 0) == 0) path = line;
  }
  // The restore dir's bin comes before the fake runc's bin and the saved PATH.
  EXPECT_EQ(path, "PATH=" + RestoreDir() + "/bin:" + bin_ + ":" + old_path_);
  std::error_code ec;
  // canonical follows the link, so the check is on the real archiver's file name.
  EXPECT_EQ(std::filesystem::canonical(RestoreDir() + "/bin/tar", ec).filename(), "tavik-tmpfs-tar") << ec.message();
  std::string log = ReadAll(log_);
  for (const std::string &line : std::vector<std::string>{
           "Valid image path found: " + dir_ + "/ckpt2, begin restore for " + id_,
           std::string("Invalid CRIU_LOG_LEVEL '7', falling back to default '1'"),
           std::string("CRIU_LOG_LEVEL has been set to 1"),
           "SNAPSHOT_LINK_REMAP_SRC=/var/lib/sandboxes/abc/shm,SNAPSHOT_LINK_REMAP_DST=" + dir_ +
               "/ckpt2/rootfs-external-diff.tar",
           "Restoring rootfs from image path: " + dir_ + "/ckpt2",
           "flag disabled, skip creating /root/.tavikflag",
           "Calling runc restore " + id_ + " success",
       }) {
    // Each expected message must be a whole log message: preceded by ": " and followed by a
    // newline.
    EXPECT_NE(log.find(": " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(RestoreTest, AddressEntryOnlyWithAnIPv4Address) {
  struct Case {
    const char *name;
    // An empty list means UseNetns is not called, so the spec has no network namespace.
    std::vector<std::string> cidrs;  // empty: host network
    const char *level;
    std::vector<std::string> want;
  };
  // IPv6 only: there is no INETSK entry, but the config file is still set. Host network: there is
  // no config file, and the empty level falls back to 1.
  const Case cases[] = {
      {"IPv6 only",
       {"2001:db8::5/64"},
       "3",
       {"CRIU_FAULT=130", "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=3", "CRIU_CONFIG_FILE=<restore dir>/criu.conf"}},
      // Nothing of the host's own network is ever set up.
      {"host network", {}, "", {"CRIU_FAULT=130", "CRIU_CALL_BY_TAVIK=1", "CRIU_LOG_LEVEL=1"}},
  };
  for (const Case &c : cases) {
    // TearDown then SetUp gives a new id and an empty temp dir; the fixture's own TearDown handles
    // the last case.
    TearDown();  // each case starts afresh; the fixture tears down the last
    SetUp();
    if (!c.cidrs.empty()) UseNetns(c.cidrs);
    AddEnv(std::string("CRIU_LOG_LEVEL=") + c.level);
    AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + image_);
    WriteSpec();
    ASSERT_FALSE(Create()) << c.name << ReadAll(log_);
    std::vector<std::string> want = c.want;
    for (auto &entry : want) {
      // 13 is the length of "<restore dir>", which is replaced by this case's restore dir.
      if (auto at = entry.find("<restore dir>"); at != std::string::npos) entry.replace(at, 13, RestoreDir());
    }
    EXPECT_EQ(CriuEnv(), want) << c.name;
    // Neither case has a /dev/shm mount, so the remap is always skipped.
    EXPECT_NE(ReadAll(log_).find("Skipping /dev/shm remap: no external shm mountpoint found\n"), std::string::npos);
  }
}

TEST_F(RestoreTest, ImagePathCheck) {
  ::mkdir((dir_ + "/ckpt2").c_str(), 0755);
  // A regular file gives both the "not a directory" case and a path below it whose stat fails with
  // ENOTDIR.
  Write(dir_ + "/file", "x");
  ::symlink(image_.c_str(), (dir_ + "/link").c_str());
  struct Case {
    std::string value;
    std::string want_path;
    std::string want_error;
    std::string want_log;
  };
  // An empty or relative value succeeds with an empty path, meaning no restore; a missing path or
  // a non-directory is a config error.
  const Case cases[] = {
      {"", "", "", "Image path not set, skipping snapshot restore for container c9"},
      {"snap/1", "", "", "Image path is not absolute: \"snap/1\", skipping snapshot restore for container c9"},
      {dir_ + "/none", "", "invalid snapshot config: snapshot image path does not exist: " + dir_ + "/none",
       "FATAL: snapshot image path does not exist: " + dir_ + "/none (container c9)"},
      {dir_ + "/file", "", "invalid snapshot config: snapshot image path is not a directory: " + dir_ + "/file",
       "FATAL: snapshot image path is not a directory: " + dir_ + "/file (container c9)"},
      {dir_ + "/file/x", "",
       "failed to access snapshot path \"" + dir_ + "/file/x\": stat " + dir_ + "/file/x: not a directory",
       "Failed to stat snapshot path \"" + dir_ + "/file/x\" for container c9: stat " + dir_ +
           "/file/x: not a directory"},
      {dir_ + "/link", dir_ + "/link", "", ""},
      {dir_ + "/ckpt/../ckpt2/", dir_ + "/ckpt2", "", ""},
  };
  for (const Case &c : cases) {
    auto got = validateSnapshotImagePath(c.value, "c9");
    // An empty want_error means success is expected; an empty want_path then means the restore is
    // skipped.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_path) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    // The log accumulates across cases, so a substring search is enough; cases with no expected
    // log line are not checked.
    if (!c.want_log.empty()) {
      EXPECT_NE(ReadAll(log_).find(": " + c.want_log + "\n"), std::string::npos) << c.want_log;
    }
  }
}

TEST_F(RestoreTest, CreateWithoutRestoreIsPassedThrough) {
  // The spec env accumulates across iterations, so later iterations still carry the earlier
  // entries.
  for (const char *entry : {"OTHER=1", "TAVIK_SNAPSHOT_IMAGE_PATH=", "TAVIK_SNAPSHOT_IMAGE_PATH=snap/1"}) {
    AddEnv(entry);
    WriteSpec();
    // Reset on each iteration so that exactly one pass-through is counted per create.
    passed_through_ = 0;
    ASSERT_FALSE(Create()) << entry;
    EXPECT_EQ(passed_through_, 1) << entry;
    // The fake runc never ran, and no restore log was prepared.
    EXPECT_FALSE(Exists(bin_ + "/args")) << entry;
    EXPECT_FALSE(Exists(bundle_ + "/log.json")) << entry;
  }
}

// Every refusal comes before the first change on disk: no rootfs change, no
// marker, no log.json, no work directory, no runc.
TEST_F(RestoreTest, RefusalsChangeNothing) {
  // Each case arranges the fixture through a lambda after a fresh SetUp; want is a prefix of the
  // error message.
  struct Case {
    const char *name;
    std::function<void(RestoreTest &)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no bundle",
       [](RestoreTest &t) {
         // Without --bundle, the restore is refused even though the spec asks for one.
         t.command_ = {"tavik-agent", "--root", t.root_, "create", t.id_};
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + t.image_);
         t.WriteSpec();
       },
       "restore require bundle"},
      {"no bundle, no restore asked",
       [](RestoreTest &t) {
         // Refused with the same message even when nothing asks for a restore, so the bundle check
         // comes before the spec is read.
         t.command_ = {"tavik-agent", "create", t.id_};
         t.WriteSpec();
       },
       "restore require bundle"},
      {"spec unreadable", [](RestoreTest &t) { Write(t.bundle_ + "/config.json", "{"); }, "parse "},
      {"image path missing",
       [](RestoreTest &t) {
         // An absolute but missing image path fails validation before anything is touched.
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=/data/none");
         t.WriteSpec();
       },
       "image path validation failed: invalid snapshot config: snapshot image path does not exist: /data/none"},
      {"namespace gone",
       [](RestoreTest &t) {
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + t.image_);
         // The network namespace named in the spec does not exist.
         t.spec_["linux"]["namespaces"].push_back({{"type", "network"}, {"path", "/run/netns/gone"}});
         t.WriteSpec();
       },
       "prepare container image path failed: failed to open network namespace: open /run/netns/gone: no such file "
       "or directory"},
      {"loopback only",
       [](RestoreTest &t) {
         t.UseNetns({});
         // Only lo is left, so no non-loopback address can be found.
         Ip({"-n", t.netns_, "link", "del", "eth0"});
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + t.image_);
         t.WriteSpec();
       },
       "prepare container image path failed: failed to obtain any non-loopback IP address (no IPv4 or IPv6)"},
      {"no root section",
       [](RestoreTest &t) {
         t.spec_.erase("root");
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + t.image_);
         t.WriteSpec();
       },
       "spec of container " + std::string("ID") + " has no root section, cannot restore"},
      {"no linux section",
       [](RestoreTest &t) {
         t.spec_.erase("linux");
         t.AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + t.image_);
         t.WriteSpec();
       },
       "spec of container ID has no linux section, cannot restore"},
  };
  for (const Case &c : cases) {
    TearDown();  // each case starts afresh; the fixture tears down the last
    SetUp();
    // The marker flag is set in every case, so checking for rootfs/root shows that no refusal
    // reached the marker step.
    AddEnv("TAVIK_SNAPSHOT_RESTORED_FLAG=true");
    c.arrange(*this);
    std::string want = c.want;
    // Replaces the two letters after the space: "spec of container ID has" becomes "spec of
    // container c5 has" for id c5.
    if (auto at = want.find(" ID "); at != std::string::npos) want.replace(at + 1, 2, id_);
    Error err = Create();
    ASSERT_TRUE(err) << c.name;
    // Only the prefix is compared, since the message may carry more text after it.
    EXPECT_EQ(err.message().substr(0, want.size()), want) << c.name;
    EXPECT_EQ(passed_through_, 0) << c.name;
    EXPECT_FALSE(Exists(bin_ + "/args")) << c.name;
    EXPECT_FALSE(Exists(bundle_ + "/log.json")) << c.name;
    EXPECT_FALSE(Exists(bundle_ + "/rootfs/root")) << c.name;
    EXPECT_FALSE(Exists(WorkPath())) << c.name;
  }
}

TEST_F(RestoreTest, FailuresAfterTheRootfsStep) {
  AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + image_);
  AddEnv("TAVIK_SNAPSHOT_RESTORED_FLAG=true");
  WriteSpec();

  // The marker cannot be made: /root is a file.
  Write(bundle_ + "/rootfs/root", "");
  Error err = Create();
  EXPECT_EQ(err.message(), "mkdir flag parent failed: open " + bundle_ + "/rootfs/root/.tavikflag: not a directory");
  ::unlink((bundle_ + "/rootfs/root").c_str());

  // log.json cannot be made: a dangling link into a missing directory.
  ::symlink("/nonexistent-dir/log.json", (bundle_ + "/log.json").c_str());
  err = Create();
  EXPECT_EQ(err.message(), "open " + bundle_ + "/log.json: no such file or directory");
  EXPECT_NE(ReadAll(log_).find("Failed to prepare log.json in bundle " + bundle_ + ": " + err.message() + "\n"),
            std::string::npos);
  // The marker is already in place and runc never ran, showing the order: marker, then log.json,
  // then runc.
  EXPECT_TRUE(Exists(bundle_ + "/rootfs/root/.tavikflag"));
  EXPECT_FALSE(Exists(bin_ + "/args"));
  ::unlink((bundle_ + "/log.json").c_str());

  // runc fails: its own log line reaches the agent's log.
  Write(bin_ + "/fail", bundle_ + "/log.json");
  err = Create();
  // The returned error is runc's exit status alone; the log line carries the detail.
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_NE(ReadAll(log_).find("runtime restore for " + id_ +
                               " failed: exit status 1, log: {\"level\":\"error\",\"msg\":\"criu failed: type RESTORE "
                               "errno 0\"}\n"),
            std::string::npos)
      << ReadAll(log_);
}

TEST_F(RestoreTest, StartOfARestoredContainerIsIgnored) {
  AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + image_);
  WriteSpec();
  // A start without a bundle or state takes the spec from the bundle here, and the restore request
  // makes start a no-op.
  shimArgs args;
  args.env = osutil::Environ();
  args.containerID = id_;
  args.root = root_;
  args.bundle = bundle_;
  ASSERT_FALSE(sstart(args));
  EXPECT_EQ(passed_through_, 0);
  EXPECT_NE(ReadAll(log_).find("ignore start cmd for " + id_ + ", because current is restore\n"), std::string::npos);

  // Without a bundle, runc's state (under the root in effect) names it.
  args.bundle.clear();
  // The fake runc answers "state" with this JSON, from which the agent takes the bundle.
  Write(bin_ + "/state.json", json{{"id", id_}, {"pid", 1}, {"status", "running"}, {"bundle", bundle_}}.dump());
  ASSERT_FALSE(sstart(args));
  EXPECT_EQ(passed_through_, 0);
  // The state query carries only --root, the subcommand and the id.
  EXPECT_EQ(Lines(ReadAll(bin_ + "/args")), (std::vector<std::string>{"--root", root_, "state", id_}));
  EXPECT_NE(ReadAll(log_).find("sstart args - containerID: " + id_ + ", root: " + root_ + ", bundle: " + bundle_),
            std::string::npos);
}

TEST_F(RestoreTest, OtherStartsArePassedThrough) {
  shimArgs args;
  args.env = osutil::Environ();
  args.containerID = id_;
  args.root = root_;
  args.bundle = bundle_;
  // The entries accumulate; neither gives an absolute image path, so both starts pass through.
  for (const char *entry : {"OTHER=1", "TAVIK_SNAPSHOT_IMAGE_PATH=snap/1"}) {
    AddEnv(entry);
    WriteSpec();
    passed_through_ = 0;
    ASSERT_FALSE(sstart(args));
    EXPECT_EQ(passed_through_, 1) << entry;
  }

  // No bundle and a failing state query: the spec comes from the working
  // directory.
  args.bundle.clear();
  // Back by descriptor: the test's own directory may lie outside what the
  // private mount namespace shows.
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(bundle_.c_str()), 0);
  // The env is reset so that only the absolute image path asks for a restore.
  spec_["process"]["env"] = {"PATH=/bin"};
  AddEnv("TAVIK_SNAPSHOT_IMAGE_PATH=" + image_);
  WriteSpec();
  passed_through_ = 0;
  // No state.json exists, so the state query fails and the spec in the working directory asks for
  // a restore, so start is ignored.
  EXPECT_FALSE(sstart(args));
  EXPECT_EQ(passed_through_, 0);
  EXPECT_NE(ReadAll(log_).find("sstart args - containerID: " + id_ + ", root: " + root_ + ", bundle: \n"),
            std::string::npos);

  // An unreadable spec goes to the runtime.
  ::unlink((bundle_ + "/config.json").c_str());
  EXPECT_FALSE(sstart(args));
  EXPECT_EQ(passed_through_, 1);
  EXPECT_NE(ReadAll(log_).find("ignore get checkpoint path of " + id_ + " error: "), std::string::npos);
  EXPECT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
}

}  // namespace
}  // namespace tavik::shim
