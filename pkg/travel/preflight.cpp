/*
 * Checks made before a restore changes anything: CRIU and kernel versions against the manifest,
 * free space, CRIU's CPU comparison, and the container image in containerd. VersionNumbers turns
 * version text into number lists, which Compare orders number by number; CheckHostVersions gathers
 * this host's versions for CheckVersions. Each check returns an empty Error on success.
 */
#include "pkg/travel/preflight.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/manifest.h"
#include "pkg/shim/runtime/child.h"

namespace tavik::travel {
namespace {

// Negative when a is older than b, looking at the first `parts` numbers
// (all when 0).
int Compare(const std::vector<int> &a, const std::vector<int> &b, std::size_t parts = 0) {
  // Missing numbers count as zero, so {6, 1} equals {6, 1, 0}; with `parts` 2, {6, 1, 90} against
  // {6, 1, 0} looks at 6 and 1 only and gives 0.
  std::size_t n = std::max(a.size(), b.size());
  if (parts != 0) n = std::min(n, parts);
  for (std::size_t i = 0; i < n; ++i) {
    int x = i < a.size() ? a[i] : 0;
    int y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Skips to the first digit, then reads numbers joined by single dots and stops at anything else:
// "1.1.5+ds1" gives {1, 1, 5}, "4." gives {4} because the dot needs a digit after it, and text
// with no digit gives an empty list.
std::vector<int> VersionNumbers(const std::string &text) {
  std::vector<int> numbers;
  std::size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      // The cap keeps value * 10 + 9 within int however long the digit run is.
      if (value > 1000000) value = 1000000;
      ++i;
    }
    numbers.push_back(value);
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return numbers;
}

// A runnable CRIU is demanded only when the manifest's CRIU text holds a number. An empty
// `kernel_here` gives no numbers, compares as zeros and is refused against any recorded kernel.
Error CheckVersions(const shim::Manifest &manifest, const std::string &criu_here, const std::string &kernel_here) {
  const std::vector<int> criu_then = VersionNumbers(manifest.criu_version);
  if (!criu_then.empty()) {
    if (criu_here.empty()) return Errorf("CRIU cannot be run here (not on PATH?): the restore needs it");
    if (Compare(VersionNumbers(criu_here), criu_then) < 0) {
      return Errorf(
          "CRIU here (%q) is older than the CRIU that made the checkpoint (%q): install that version or newer",
          criu_here, manifest.criu_version);
    }
  }
  const std::vector<int> kernel_then = VersionNumbers(manifest.kernel_version);
  if (!kernel_then.empty() && Compare(VersionNumbers(kernel_here), kernel_then, 2) < 0) {
    return Errorf(
        "kernel here (%s) is older than the kernel that made the checkpoint (%s): CRIU cannot rely on "
        "what the older one lacks",
        kernel_here, manifest.kernel_version);
  }
  return {};
}

Error CheckHostVersions(const shim::Manifest &manifest) {
  std::string criu;
  // CRIU is run for its version only when the manifest has one to compare with; a failed uname
  // leaves the kernel text empty.
  if (!VersionNumbers(manifest.criu_version).empty()) criu = shim::ProgramVersion("criu", osutil::Environ());
  struct utsname uts {};
  std::string kernel = ::uname(&uts) == 0 ? uts.release : "";
  return CheckVersions(manifest, criu, kernel);
}

Error CheckSpace(const std::string &path, std::int64_t need, const std::string &what) {
  std::string probe = path;
  struct stat st {};
  // Walks up by the last slash until stat succeeds: for /a/b/c with only /a existing it probes
  // /a/b, then /a; a name with no slash falls back to "/".
  while (::stat(probe.c_str(), &st) != 0 && probe != "/" && !probe.empty()) {
    std::size_t slash = probe.rfind('/');
    probe = slash == 0 || slash == std::string::npos ? "/" : probe.substr(0, slash);
  }
  struct statvfs vfs {};
  if (::statvfs(probe.c_str(), &vfs) != 0) return SysError("statvfs", probe);
  // f_bavail counts the blocks free to unprivileged writers, and f_frsize gives their size in
  // bytes.
  const auto available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  if (available < need) {
    return Errorf("not enough space for %s in %s: %d bytes free, %d needed", what, probe, available, need);
  }
  return {};
}

Error CheckCpu(const std::string &location) {
  const layout::Location loc(location);
  const std::string cpuinfo = osutil::JoinPath(loc.ImageDir(), "cpuinfo.img");
  struct stat st {};
  // No cpuinfo.img means nothing to compare, so the check passes.
  if (::stat(cpuinfo.c_str(), &st) != 0) return {};
  auto criu = osutil::LookPath("criu");
  if (!criu.ok()) return Errorf("CRIU cannot be run here: %w", criu.error());
  // CRIU writes its log into its work directory: a private one, so the
  // checkpoint stays as its manifest lists it.
  std::string work = "/tmp/tavik-cpuinfo-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return SysError("mkdtemp", work);
  std::string out;
  auto exit = runtime::RunChild(
      *criu,
      {"cpuinfo", "check", "--cpu-cap=fpu,cpu", "-D", loc.ImageDir(), "--work-dir", work, "-o", "cpuinfo.log", "-v2"},
      osutil::Environ(), &out);
  // The log is read and the work directory removed before the result is looked at, so the
  // directory goes whatever CRIU did.
  auto log = osutil::ReadFile(work + "/cpuinfo.log");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!exit.ok()) return Errorf("CRIU's CPU check: %w", exit.error());
  if (exit->code != 0) {
    // CRIU names the missing features in its log.
    std::string detail;
    if (log.ok()) {
      std::istringstream lines(*log);
      std::string line;
      while (std::getline(lines, line)) {
        // Only lines with "Error", "mismatch" or "missing" join the message, separated by "; ".
        if (line.find("Error") != std::string::npos || line.find("mismatch") != std::string::npos ||
            line.find("missing") != std::string::npos) {
          detail += (detail.empty() ? "" : "; ") + line;
        }
      }
    }
    return Errorf("this CPU lacks features the checkpoint's CPU had (criu cpuinfo check, exit status %d)%s%s",
                  exit->code, detail.empty() ? "" : ": ", detail);
  }
  return {};
}

Error EnsureImage(const Containerd &containerd, const std::string &image, bool plain_http) {
  auto names = Ctr(containerd, {"images", "ls", "-q"});
  if (!names.ok()) return Errorf("list images: %w", names.error());
  std::istringstream lines(*names);
  std::string line;
  // An exact line match among the listed names skips the pull; --plain-http is passed only when
  // asked for.
  while (std::getline(lines, line)) {
    if (line == image) return {};
  }
  std::vector<std::string> pull{"images", "pull"};
  if (plain_http) pull.push_back("--plain-http");
  pull.push_back(image);
  auto pulled = Ctr(containerd, pull);
  if (!pulled.ok())
    return Errorf("the container's image %s is not here and cannot be pulled: %v", image, pulled.error());
  return {};
}

}  // namespace tavik::travel
