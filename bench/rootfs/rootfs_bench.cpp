// The rootfs export against containerd's own differ (`ctr snapshots diff`)
// on the same snapshots of a private containerd, and the apply against GNU
// tar on the same tar. Parent: many small files; child: 1% of them changed.
// Run twice: with nanosecond modification times, and with whole-second ones
// (as trees unpacked from tar have them), where every same-size file must be
// compared by content. Then a child that added one 4 GiB sparse file with a
// few data blocks. Both sides are timed the same way, as whole
// processes from start to exit (ours in a forked child, theirs as `ctr` or
// `tar`), the side that goes first alternates from round to round, and the
// two outputs of every round are compared: a benchmark of a wrong result is
// no benchmark. Prints medians and the median of the per-round ratios; run
// by run.sh.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/interleave.h"
#include "pkg/shim/rootfs/apply.h"
#include "pkg/shim/rootfs/export.h"
#include "pkg/shim/rootfs/log.h"
#include "tests/support/containerd_fixture.h"

namespace {

using tavik::Error;
using tavik::testing::ContainerdFixture;
using tavik::testing::RunCommand;
using tavik::testing::WithTimeout;
using Clock = std::chrono::steady_clock;
using tavik::bench::Median;
using tavik::bench::MedianRatio;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Die(const std::string &what) {
  std::fprintf(stderr, "rootfs_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error &err, const std::string &what) {
  if (err) Die(what + ": " + err.message());
}

void WriteFile(const std::string &path, const std::string &data, bool whole_second, std::time_t when) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Die("write " + path);
  if (whole_second) {
    timespec t[2] = {{when, 0}, {when, 0}};
    ::futimens(fd, t);
  }
  ::close(fd);
}

std::string Content(int i, char fill) { return "file " + std::to_string(i) + " " + std::string(64 + i % 128, fill); }

struct Export {
  double ms = 0;
  long maxrss_kb = 0;
};

// Runs the export in a child process, so that its peak memory is its own,
// the parent never starts gRPC before it forks again, and it is timed as a
// whole process, from the fork to its exit, as `ctr` is.
Export RunExport(const ContainerdFixture &cd, const std::string &location, const std::string &key,
                 const std::string &ns) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) Die("pipe");
  const auto forked = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::getenv("ROOTFS_BENCH_TRACE")) {
      static Clock::time_point t0 = Clock::now();
      tavik::rootfs::SetLogSink([](const char *, unsigned, const char *m) {
        std::fprintf(stderr, "%8.1f ms %s\n", Ms(Clock::now() - t0), m);
      });
    }
    auto start = Clock::now();
    auto digest = tavik::rootfs::ExportRootfsDiff(cd.socket(), location, key, ns);
    double ms = Ms(Clock::now() - start);
    if (!digest.ok()) {
      std::fprintf(stderr, "export: %s\n", digest.error().message().c_str());
      ::_exit(1);
    }
    if (::write(pipefd[1], &ms, sizeof ms) != sizeof ms) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  Export e;
  double inner_ms = 0;
  if (::read(pipefd[0], &inner_ms, sizeof inner_ms) != sizeof inner_ms) Die("export failed");
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  e.ms = Ms(Clock::now() - forked);
  if (status != 0) Die("export failed");
  e.maxrss_kb = usage.ru_maxrss;
  return e;
}

// Applies `tar` into `dir` in a forked child, timed from the fork to its
// exit, as GNU tar is.
double RunApplyProcess(const std::string &tar, const std::string &dir) {
  const auto forked = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(tavik::rootfs::ApplyTarDiff(tar, dir) ? 1 : 0);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) Die("apply failed");
  return Ms(Clock::now() - forked);
}

// Each entry of a tar listing: its type and size column and its name,
// without a leading "./" or a trailing "/", sorted. Owners and times are
// left out: the two differs may store times differently.
std::vector<std::string> Entries(const std::string &tar) {
  auto listed = RunCommand({"tar", "--numeric-owner", "-tvf", tar}, WithTimeout(600));
  if (listed.status != 0) Die("tar -t " + tar + ": " + listed.err);
  std::vector<std::string> entries;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // "-rw-r--r-- 0/0 70 2023-11-14 22:13 d0/f1": mode, owner, size, date,
    // time, then the name.
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    fields >> mode >> owner >> size >> date >> time;
    std::getline(fields >> std::ws, name);
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == "." || mode.empty()) continue;
    entries.push_back(name + " " + mode[0] + (mode[0] == '-' ? " " + size : ""));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Fails the benchmark unless our changeset and containerd's name the same
// entries with the same types and sizes.
void CompareChangesets(const std::string &ours, const std::string &theirs_bytes, const std::string &theirs_path) {
  int fd = ::open(theirs_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, theirs_bytes.data(), theirs_bytes.size()) != static_cast<ssize_t>(theirs_bytes.size())) {
    Die("write " + theirs_path);
  }
  ::close(fd);
  std::vector<std::string> a = Entries(ours), b = Entries(theirs_path);
  if (a == b) return;
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_ours));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_theirs));
  std::string text = "the changesets differ:";
  for (std::size_t i = 0; i < only_ours.size() && i < 10; ++i) text += "\n  only ours:   " + only_ours[i];
  for (std::size_t i = 0; i < only_theirs.size() && i < 10; ++i) text += "\n  only theirs: " + only_theirs[i];
  Die(text);
}

void RunCase(const ContainerdFixture &cd, const std::string &work, int files, int rounds, bool whole_second) {
  const std::string mode = whole_second ? "whole-second" : "nanosecond";
  const std::string ns = "bench", base = "base-" + mode, child = "child-" + mode;
  const std::time_t when = 1700000000;
  auto ctr = [&](const std::vector<std::string> &args) {
    auto out = cd.CtrOk(args, ns, 600);
    if (!out.ok()) Die(out.error().message());
    return *out;
  };
  const std::string mnt = work + "/mnt-" + mode;
  std::filesystem::create_directories(mnt);

  ctr({"snapshots", "prepare", base + "-a", ""});
  Check(cd.MountSnapshot(base + "-a", ns, mnt), "mount parent");
  const int per_dir = 100;
  for (int d = 0; d * per_dir < files; ++d) {
    std::string dir = mnt + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int i = d * per_dir; i < std::min(files, (d + 1) * per_dir); ++i) {
      WriteFile(dir + "/f" + std::to_string(i), Content(i, 'a'), whole_second, when);
    }
  }
  Check(tavik::testing::UnmountBelow(mnt), "unmount parent");
  ctr({"snapshots", "commit", base, base + "-a"});

  // 1% changed: a third rewritten with the same size, a third removed, a
  // third added.
  ctr({"snapshots", "prepare", child, base});
  Check(cd.MountSnapshot(child, ns, mnt), "mount child");
  const int changes = files / 100;
  for (int c = 0; c < changes; ++c) {
    int i = (c * 97) % files;
    std::string path = mnt + "/d" + std::to_string(i / per_dir) + "/f" + std::to_string(i);
    switch (c % 3) {
      case 0:
        WriteFile(path, Content(i, 'b'), whole_second, when);
        break;
      case 1:
        ::unlink(path.c_str());
        break;
      default:
        WriteFile(path + "-new", Content(i, 'c'), whole_second, when);
        break;
    }
  }
  Check(tavik::testing::UnmountBelow(mnt), "unmount child");

  std::vector<double> ours, theirs;
  long maxrss = 0;
  std::size_t ours_size = 0, theirs_size = 0;
  const std::string location = work + "/loc-" + mode;
  std::filesystem::create_directories(location);
  for (int r = 0; r < rounds + 1; ++r) {  // the first round warms the caches
    Export e;
    tavik::testing::CommandResult diff;
    double ctr_ms = 0;
    auto run_ctr = [&] {
      auto start = Clock::now();
      diff =
          cd.Ctr({"snapshots", "diff", "--media-type", "application/vnd.oci.image.layer.v1.tar", base, child}, ns, 600);
      ctr_ms = Ms(Clock::now() - start);
    };
    if (r % 2 == 0) {
      e = RunExport(cd, location, child, ns);
      run_ctr();
    } else {
      run_ctr();
      e = RunExport(cd, location, child, ns);
    }
    if (diff.status != 0) Die("ctr snapshots diff: " + diff.err);
    CompareChangesets(location + "/rootfs-diff.tar", diff.out, work + "/ctr-" + mode + ".tar");
    if (r == 0) continue;
    ours.push_back(e.ms);
    theirs.push_back(ctr_ms);
    maxrss = std::max(maxrss, e.maxrss_kb);
    ours_size = std::filesystem::file_size(location + "/rootfs-diff.tar");
    theirs_size = diff.out.size();
  }
  std::printf("export, %s times, %d files, %d changed:\n", mode.c_str(), files, changes);
  std::printf("  ours                 %9.1f ms  (tar %zu bytes, peak RSS of the exporting process %ld KiB)\n",
              Median(ours), ours_size, maxrss);
  std::printf("  ctr snapshots diff   %9.1f ms  (tar %zu bytes)\n", Median(theirs), theirs_size);
  std::printf("  ratio ctr/ours       %9.2fx  (median of per-round ratios; goal: at least 3x)\n",
              MedianRatio(theirs, ours));
}

// A container that made a 4 GiB sparse file (a few data blocks): our
// export carries its holes, containerd's differ streams 4 GiB of zeros.
// containerd's stream goes to /dev/null, so the two outputs are not
// compared here; the export tests compare them on a 1 GiB file.
void RunSparse(const ContainerdFixture &cd, const std::string &work, int rounds) {
  const std::string ns = "bench", base = "base-sparse", child = "child-sparse";
  const std::string mnt = work + "/mnt-sparse";
  std::filesystem::create_directories(mnt);
  auto ctr = [&](const std::vector<std::string> &args) {
    if (!cd.CtrOk(args, ns, 600).ok()) Die("ctr failed");
  };
  ctr({"snapshots", "prepare", base + "-a", ""});
  ctr({"snapshots", "commit", base, base + "-a"});
  ctr({"snapshots", "prepare", child, base});
  Check(cd.MountSnapshot(child, ns, mnt), "mount child");
  const off_t size = off_t{4} << 30;
  int fd = ::open((mnt + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) Die("sparse file");
  for (off_t at : {off_t{0}, size / 3, size / 2, size - 4096}) {
    if (::pwrite(fd, "data", 4, at) != 4) Die("sparse file");
  }
  ::close(fd);
  Check(tavik::testing::UnmountBelow(mnt), "unmount child");

  std::vector<double> ours, theirs;
  const std::string location = work + "/loc-sparse";
  std::filesystem::create_directories(location);
  for (int r = 0; r < rounds + 1; ++r) {
    Export e;
    double ctr_ms = 0;
    auto run_ctr = [&] {
      auto start = Clock::now();
      auto diff = RunCommand({"sh", "-c",
                              "ctr --address \"$0\" --namespace \"$1\" snapshots diff --media-type "
                              "application/vnd.oci.image.layer.v1.tar \"$2\" \"$3\" >/dev/null",
                              cd.socket(), ns, base, child},
                             WithTimeout(600));
      ctr_ms = Ms(Clock::now() - start);
      if (diff.status != 0) Die("ctr snapshots diff: " + diff.err);
    };
    if (r % 2 == 0) {
      e = RunExport(cd, location, child, ns);
      run_ctr();
    } else {
      run_ctr();
      e = RunExport(cd, location, child, ns);
    }
    if (r == 0) continue;
    ours.push_back(e.ms);
    theirs.push_back(ctr_ms);
  }
  std::printf("export, one new 4 GiB sparse file with 4 data blocks:\n");
  std::printf("  ours                 %9.1f ms  (tar %zu bytes)\n", Median(ours),
              static_cast<std::size_t>(std::filesystem::file_size(location + "/rootfs-diff.tar")));
  std::printf("  ctr snapshots diff   %9.1f ms  (4 GiB of zeros)\n", Median(theirs));
  std::printf("  ratio ctr/ours       %9.2fx  (median of per-round ratios)\n", MedianRatio(theirs, ours));
}

void RunApply(const ContainerdFixture &cd, const std::string &work, int rounds) {
  // The whole parent as one changeset: a tar big enough to time.
  const std::string ns = "bench", view = "apply-view", mnt = work + "/mnt-apply", tar = work + "/full.tar";
  std::filesystem::create_directories(mnt);
  if (!cd.CtrOk({"snapshots", "view", view, "base-nanosecond"}, ns).ok()) Die("view");
  Check(cd.MountSnapshot(view, ns, mnt), "mount view");
  auto made = RunCommand({"tar", "--numeric-owner", "-cf", tar, "-C", mnt, "."}, WithTimeout(600));
  if (made.status != 0) Die("tar -c: " + made.err);
  Check(tavik::testing::UnmountBelow(mnt), "unmount view");

  std::vector<double> ours, gnu;
  for (int r = 0; r < rounds + 1; ++r) {
    std::string a = work + "/apply-ours", b = work + "/apply-tar";
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    double ours_ms = 0, tar_ms = 0;
    auto run_ours = [&] { ours_ms = RunApplyProcess(tar, a); };
    auto run_tar = [&] {
      auto start = Clock::now();
      auto x = RunCommand({"tar", "-xpf", tar, "-C", b}, WithTimeout(600));
      tar_ms = Ms(Clock::now() - start);
      if (x.status != 0) Die("tar -x: " + x.err);
    };
    if (r % 2 == 0) {
      run_ours();
      run_tar();
    } else {
      run_tar();
      run_ours();
    }
    auto same = RunCommand({"diff", "-r", "--no-dereference", a, b}, WithTimeout(600));
    if (same.status != 0) Die("the applied trees differ:\n" + same.out.substr(0, 2000));
    if (r == 0) continue;
    ours.push_back(ours_ms);
    gnu.push_back(tar_ms);
  }
  std::printf("apply, %zu-byte tar of the parent onto an empty directory:\n",
              static_cast<std::size_t>(std::filesystem::file_size(tar)));
  std::printf("  ours                 %9.1f ms\n", Median(ours));
  std::printf("  tar -xpf             %9.1f ms\n", Median(gnu));
  std::printf("  ratio tar/ours       %9.2fx  (median of per-round ratios; goal: at least 1x)\n",
              MedianRatio(gnu, ours));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) Die("usage: rootfs_bench WORKDIR [FILES] [ROUNDS] [all|sparse]");
  const std::string work = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string cases = argc > 4 ? argv[4] : "all";
  auto cd = ContainerdFixture::Start(work);
  if (!cd.ok()) Die(cd.error().message());
  if (cases == "all") {
    RunCase(**cd, work, files, rounds, false);
    RunCase(**cd, work, files, rounds, true);
  }
  RunSparse(**cd, work, rounds);
  if (cases == "all") RunApply(**cd, work, rounds);
  return 0;
}
