// A busybox counter checkpointed on host A moves to host B twice, once as an
// archive and once as an image through a registry, and goes on counting
// there; a tampered archive and a tampered registry blob are refused with
// nothing left on B. Each host is a private containerd with its own root,
// state, socket and namespace; the registry is Debian's docker-registry on
// loopback. Runs in a private mount namespace: /etc, /var/lib and
// /var/run/tavik are the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "pkg/travel/checkpoint_image.h"
#include "pkg/travel/containerd_cli.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/busybox_image.h"
#include "tests/support/containerd_fixture.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandResult;

std::string BuildDir() { return osutil::Getenv("TAVIK_BUILD_DIR"); }
std::string AgentPath() { return BuildDir() + "/cmd/tavik-agent/tavik-agent"; }
std::string CtlPath() { return BuildDir() + "/cmd/tavikctl/tavikctl"; }

// The file's content, empty when it cannot be read.
std::string Slurp(const std::string &path) {
  auto text = osutil::ReadFile(path);
  return text.ok() ? *text : "";
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One host: a private containerd and a namespace of its own.
struct Host {
  std::unique_ptr<testing::ContainerdFixture> containerd;
  std::string ns;
  std::vector<std::string> ids;
  travel::Containerd Client() const { return {containerd->socket(), ns}; }
  std::string Bundle(const std::string &id) const {
    return containerd->dir() + "/state/io.containerd.runtime.v2.task/" + ns + "/" + id;
  }
  std::string TaskStatus(const std::string &id) const { return containerd->TaskStatus(id, ns); }
  void Clean() {
    if (!containerd) return;
    for (const auto &id : ids) {
      containerd->Ctr({"task", "rm", "-f", id}, ns, 30);
      containerd->Ctr({"containers", "rm", id}, ns, 30);
    }
    (void)containerd->Stop();
  }
};

class TravelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    old_path_ = osutil::Getenv("PATH");
    ::setenv("PATH", ("/opt/tavik-criu/bin:" + old_path_).c_str(), 1);
    for (Host *host : {&a_, &b_}) {
      auto started = testing::ContainerdFixture::Start();
      ASSERT_TRUE(started.ok()) << started.error().message();
      host->containerd = std::move(*started);
    }
    a_.ns = testing::UniqueName("travel-a");
    b_.ns = testing::UniqueName("travel-b");
    StartRegistry();
    // The container's image comes from the registry, so host B can pull it.
    ASSERT_FALSE(testing::ImportBusyboxImage(*a_.containerd, a_.ns));
    image_ = registry_ + "/tavik/busybox:latest";
    ASSERT_TRUE(a_.containerd->CtrOk({"images", "tag", testing::kBusyboxImage, image_}, a_.ns).ok());
    auto pushed = a_.containerd->CtrOk({"images", "push", "--plain-http", image_}, a_.ns, 120);
    ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  }

  void TearDown() override {
    a_.Clean();
    b_.Clean();
    if (registry_pid_ > 0) {
      ::kill(registry_pid_, SIGKILL);
      ::waitpid(registry_pid_, nullptr, 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::unlink("/etc/tavik-agent.json");
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void StartRegistry() {
    registry_dir_ = a_.containerd->dir() + "/registry";
    ASSERT_FALSE(osutil::MkdirAll(registry_dir_ + "/storage", 0750));
    const int port = FreePort();
    registry_ = "127.0.0.1:" + std::to_string(port);
    const std::string config =
        "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " + registry_dir_ +
        "/storage\nhttp:\n  addr: " + registry_ + "\n";
    ASSERT_FALSE(osutil::WriteFile(registry_dir_ + "/config.yml", config, 0600));
    auto binary = osutil::LookPath("docker-registry");
    ASSERT_TRUE(binary.ok()) << "Debian's docker-registry is needed";
    registry_pid_ = ::fork();
    ASSERT_GE(registry_pid_, 0);
    if (registry_pid_ == 0) {
      std::FILE *log = std::freopen((registry_dir_ + "/log").c_str(), "a", stdout);
      if (log != nullptr) ::dup2(::fileno(stdout), 2);
      ::execl(binary->c_str(), "docker-registry", "serve", (registry_dir_ + "/config.yml").c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // Ready when its API answers.
    for (int i = 0;; ++i) {
      CommandResult r = testing::RunCommand({"curl", "-sf", "http://" + registry_ + "/v2/"}, testing::WithTimeout(5));
      if (r.status == 0) break;
      ASSERT_EQ(::waitpid(registry_pid_, nullptr, WNOHANG), 0) << Slurp(registry_dir_ + "/log");
      ASSERT_LT(i, 300) << "registry not serving";
      std::this_thread::sleep_for(50ms);
    }
  }

  // The agent's configuration names the containerd of the host it acts on.
  void AgentOn(const Host &host) {
    std::string config = "{\"engine_name\": \"containerd\", \"engine_socket\": \"" + host.containerd->socket() +
                         "\", \"runtime_root\": \"/run/containerd/runc\"}";
    ASSERT_FALSE(osutil::WriteFile("/etc/tavik-agent.json", config, 0600));
  }

  // A counter container on host A, checkpointed by the agent into a new
  // location; returns the counter value frozen into it.
  long CounterCheckpointedOnA(const std::string &id, const std::string &location) {
    AgentOn(a_);
    a_.ids.push_back(id);
    auto run = a_.containerd->CtrOk({"run", "-d", "--null-io", "--runc-binary", AgentPath(), image_, id, "sh", "-c",
                                     "echo travel > /root/note; " + std::string(testing::kCounterLoop)},
                                    a_.ns, 120);
    EXPECT_TRUE(run.ok()) << run.error().message();
    EXPECT_GT(testing::WaitCounterAbove(a_.Bundle(id), 20, 20), 20) << "the counter did not run";
    testing::CommandOptions options = testing::WithTimeout(180);
    options.env = {"TAVIK_CHECKPOINT_PATH=" + location};
    CommandResult r = testing::RunCommand(
        {AgentPath(), "--root", "/run/containerd/runc/" + a_.ns, "checkpoint", "--image-path", location, id}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err << Slurp(location + "/tavik-agent.log");
    EXPECT_EQ(a_.TaskStatus(id), "RUNNING");
    CommandResult saved = testing::RunCommand({"tar", "-xOf", location + "/rootfs-diff.tar", "count"});
    return std::atol(saved.out.c_str());
  }

  CommandResult Ctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{CtlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunCommand(argv, testing::WithTimeout(300));
  }

  // `tavikctl restore` on host B (namespace `ns`) from `source`.
  CommandResult RestoreOnB(const std::string &ns, const std::string &source, const std::string &name,
                           const std::vector<std::string> &more = {}) {
    AgentOn(b_);
    b_.ids.push_back(name);
    std::vector<std::string> args{
        "restore", "--address",         b_.containerd->socket(), "--namespace",   ns,          "--work-dir",
        work_b_,   "--containerd-root", b_.containerd->root(),   "--runc-binary", AgentPath(), "--plain-http"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {source, name});
    return Ctl(args);
  }

  // The restored counter on B starts at the saved value or above and goes on.
  void ExpectCountingOnFrom(const std::string &name, long saved) {
    EXPECT_EQ(b_.TaskStatus(name), "RUNNING");
    long first = testing::ReadCounter(b_.Bundle(name));
    EXPECT_GE(first, saved) << "a fresh start would count from 1";
    EXPECT_GT(testing::WaitCounterAbove(b_.Bundle(name), first, 5.0), first) << "not counting on host B";
    EXPECT_EQ(Slurp(b_.Bundle(name) + "/rootfs/root/note"), "travel\n");
  }

  std::string old_path_, registry_, registry_dir_, image_;
  std::string work_b_ = "/var/lib/tavik";
  pid_t registry_pid_ = -1;
  Host a_, b_;
};

// Flips one byte of the file at `path` at `offset`.
void FlipByte(const std::string &path, std::size_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x20));
}

TEST_F(TravelTest, CounterMovesAsArchiveAndAsImageAndTamperingIsRefused) {
  const std::string id = testing::UniqueName("travel-counter");
  const std::string location = a_.containerd->dir() + "/checkpoints/" + id;
  const long saved = CounterCheckpointedOnA(id, location);
  ASSERT_GT(saved, 20);
  // The CPU it was dumped on, for host B to compare with its own.
  EXPECT_TRUE(fs::is_regular_file(location + "/image/cpuinfo.img"));

  // As an archive: export on A, import on B, every file checked.
  const std::string archive = a_.containerd->dir() + "/counter.tar.zst";
  CommandResult r = Ctl({"export", location, archive});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string host_b = b_.containerd->dir() + "/checkpoints";
  r = Ctl({"import", archive, host_b + "/counter"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An image that B does not have and cannot pull stops the restore
  // before a container exists.
  const std::string without_image = testing::UniqueName("travel-noimage");
  r = RestoreOnB(b_.ns, host_b + "/counter", without_image, {"--image", registry_ + "/tavik/missing:latest"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(Contains(r.err, "the container's image " + registry_ +
                                  "/tavik/missing:latest is not here and cannot "
                                  "be pulled"))
      << r.err;
  EXPECT_NE(b_.containerd->Ctr({"containers", "info", without_image}, b_.ns).status, 0);
  // A ctr container's manifest does not name its image: given here, and
  // pulled from the registry since B does not have it.
  const std::string from_archive = testing::UniqueName("travel-archive");
  r = RestoreOnB(b_.ns, host_b + "/counter", from_archive, {"--image", image_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectCountingOnFrom(from_archive, saved);

  // A tampered archive: one byte of CRIU's memory pages, inside the
  // uncompressed archive.
  const std::string plain = a_.containerd->dir() + "/counter.tar";
  ASSERT_EQ(Ctl({"export", "--compression", "none", location, plain}).status, 0);
  std::string pages_name;
  for (const auto &e : fs::directory_iterator(location + "/image")) {
    if (e.path().filename().string().rfind("pages-", 0) == 0 &&
        (pages_name.empty() || fs::file_size(e.path()) > fs::file_size(location + "/image/" + pages_name)))
      pages_name = e.path().filename();
  }
  ASSERT_FALSE(pages_name.empty());
  std::string pages = *osutil::ReadFile(location + "/image/" + pages_name);
  std::string whole = *osutil::ReadFile(plain);
  // A window of the pages that is found nowhere else: varied bytes, not the
  // zeros that tar headers are padded with.
  std::size_t window = pages.size() / 2;
  while (window + 64 < pages.size() && std::set<char>(pages.begin() + window, pages.begin() + window + 64).size() < 16)
    window += 64;
  ASSERT_LT(window + 64, pages.size());
  const std::size_t at = whole.find(pages.substr(window, 64));
  ASSERT_NE(at, std::string::npos);
  FlipByte(plain, at + 10);
  r = Ctl({"import", plain, host_b + "/tampered"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(Contains(r.err, "image/" + pages_name + " differs")) << r.err;
  EXPECT_EQ(Entries(host_b), std::vector<std::string>{"counter"}) << "the tampered archive left something";

  // As an image through the registry.
  const std::string ref = registry_ + "/checkpoints/counter:1";
  r = Ctl({"image", "--address", a_.containerd->socket(), "--namespace", a_.ns, location, ref});
  ASSERT_EQ(r.status, 0) << r.err;
  auto pushed = a_.containerd->CtrOk({"images", "push", "--plain-http", ref}, a_.ns, 120);
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();

  // A blob changed in the registry's storage: host B's pull refuses it, and
  // nothing is unpacked or created.
  auto listing = a_.containerd->CtrOk({"images", "ls"}, a_.ns);
  ASSERT_TRUE(listing.ok());
  std::string manifest_digest;
  {
    std::istringstream lines(*listing);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name, type, digest;
      fields >> name >> type >> digest;
      if (name == ref) manifest_digest = digest;
    }
  }
  auto manifest = a_.containerd->CtrOk({"content", "get", manifest_digest}, a_.ns);
  ASSERT_TRUE(manifest.ok());
  auto image = travel::ParseCheckpointImage(*manifest);
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->annotations[travel::kAnnotationContainer], id);
  EXPECT_EQ(image->annotations[travel::kAnnotationImage], image_);
  EXPECT_EQ(image->annotations[travel::kAnnotationNamespace], a_.ns);
  EXPECT_TRUE(Contains(image->annotations[travel::kAnnotationCriuVersion], "4.2"));
  const std::string hex = image->checkpoint.digest.substr(7);
  const std::string blob =
      registry_dir_ + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  ASSERT_TRUE(fs::exists(blob));
  FlipByte(blob, fs::file_size(blob) / 2);
  const std::string tampered_ns = testing::UniqueName("travel-t");
  const std::string from_tampered = testing::UniqueName("travel-tampered");
  r = RestoreOnB(tampered_ns, ref, from_tampered);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(Contains(r.err, "digest")) << r.err;
  EXPECT_FALSE(fs::exists(work_b_ + "/images") && !Entries(work_b_ + "/images").empty()) << "unpacked anyway";
  EXPECT_EQ(b_.containerd->Ctr({"containers", "info", from_tampered}, tampered_ns).status == 0, false);
  FlipByte(blob, fs::file_size(blob) / 2);

  // The image as the registry holds it: restored on B from its reference
  // alone (the image annotation names the container's image).
  const std::string from_image = testing::UniqueName("travel-image");
  r = RestoreOnB(b_.ns, ref, from_image);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectCountingOnFrom(from_image, saved);

  // The original on A was never disturbed.
  EXPECT_EQ(a_.TaskStatus(id), "RUNNING");
  EXPECT_GT(testing::WaitCounterAbove(a_.Bundle(id), saved, 5.0), saved);
}

}  // namespace
}  // namespace tavik
