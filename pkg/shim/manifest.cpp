/*
 * Writes, reads and checks the manifest of a checkpoint location. GatherManifestFacts collects
 * identity, tool versions and the kernel release. WriteManifest then records the CPU, turns the
 * five timestamps into step times, hashes every regular file in sorted order and publishes the
 * JSON by writing a temporary file and renaming it. ReadManifest parses through ManifestFromJson,
 * which rejects unknown versions and paths outside the location. VerifyManifest compares the files
 * on disk with the manifest: the rootfs tar is matched through its digest file, and files the
 * caller defers are checked by size here and hashed later through VerifyFiles.
 */
#include "pkg/shim/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/runtime/child.h"

namespace tavik::shim {
namespace {

using nlohmann::json;
using osutil::UniqueFd;

// Bounds each helper run of runc or criu, both the version queries and the CPU record.
constexpr auto kVersionQueryLimit = std::chrono::seconds(5);

// Regular files below `dir`, as paths relative to the location, in no
// particular order. Symbolic links are not followed: a checkpoint has none.
Error ListFiles(const std::string &root, const std::string &rel, std::vector<std::string> *out) {
  // An empty `rel` stands for the location itself.
  const std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR *dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return SysError("opendir", dir_path);
  osutil::ScopeExit close_dir([dir] { ::closedir(dir); });
  while (struct dirent *entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    // These names are skipped only at the top level. The manifest and its temporary copy cannot
    // list themselves; the same names deeper down are listed.
    if (rel.empty() &&
        (name == layout::kAgentLogName || name == layout::kManifestName || name == layout::kManifestTempName)) {
      continue;
    }
    struct stat st {};
    // Not following links, a link is neither directory nor regular file, so it is left out, as are
    // devices and sockets.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return SysError("lstat", root + "/" + child);
    // Recursion carries the relative path, so every listed path is relative to `root`.
    if (S_ISDIR(st.st_mode)) {
      if (Error err = ListFiles(root, child, out)) return err;
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(child);
    }
  }
  return {};
}

std::string FirstLine(const std::string &text) {
  // Without a newline the whole text is the first line. Trailing CRs and spaces go, so "abc \r\n"
  // becomes "abc".
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A manifest names files inside its own location only.
bool SafeRelative(const std::string &path) {
  if (path.empty() || path[0] == '/') return false;
  std::size_t start = 0;
  // "<=" lets a final empty part be seen, so "a/" fails as do "a//b", "./a" and "a/../b", while
  // "a/b" passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Error WriteAllAndSync(const std::string &path, const std::string &data) {
  // O_NOFOLLOW refuses a symbolic link at the path; O_TRUNC drops what an interrupted earlier
  // write left.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return SysError("open", path);
  if (Error err = osutil::WriteAll(fd.get(), data, path)) return err;
  // Synced before the caller renames it, so the name never points at data still in flight.
  if (::fsync(fd.get()) != 0) return SysError("fsync", path);
  return {};
}

// Digest files may end in a newline or CRLF; only those trailing characters are removed.
std::string TrimDigest(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string ProgramVersion(const std::string &program, const std::vector<std::string> &agent_env) {
  std::string out;
  // Like every child of a checkpoint, it must not speak to systemd for us.
  const std::vector<std::string> env = osutil::WithoutVariable(agent_env, "NOTIFY_SOCKET");
  // A version is worth little next to the checkpoint itself: a program
  // that does not answer quickly is not waited for.
  runtime::CallLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kVersionQueryLimit;
  // The program's standard output is collected into `out`; only its first line is kept.
  auto exit = runtime::RunChild(program, {"--version"}, env, &out, limits);
  // A run that failed, timed out or exited non-zero gives an empty version. The logged reason is
  // the wait error when the child ran and the start error when it did not.
  if (!exit.ok() || exit->code != 0) {
    glog::Infof("cannot learn the version of %s: %s", program,
                exit.ok() ? exit->wait_error.message() : exit.error().message());
    return "";
  }
  return FirstLine(out);
}

ManifestFacts GatherManifestFacts(const shimArgs &args, const std::string &image) {
  ManifestFacts facts;
  facts.head.container_id = args.containerID;
  // The namespace is taken as the last component of the runtime root.
  facts.head.ns = osutil::BaseName(args.root);
  facts.head.image = image;
  facts.head.runc_version = ProgramVersion("runc", args.env);
  facts.head.criu_version = ProgramVersion("criu", args.env);
  // CRIU restores onto a kernel that has what the dumping one had; a host
  // that checks before a restore compares with this.
  struct utsname uts {};
  // If uname fails, the kernel version stays empty.
  if (::uname(&uts) == 0) facts.head.kernel_version = uts.release;
  return facts;
}

std::string ManifestToJson(const Manifest &m) {
  // An object keeps its keys sorted; a list of pairs keeps the steps' order.
  json steps = json::array();
  // Each step becomes a {"step","ms"} object, in the order the vector holds them.
  for (const auto &[name, ms] : m.steps_ms) steps.push_back({{"step", name}, {"ms", ms}});
  json files = json::array();
  for (const ManifestFile &f : m.files) files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  // total_files is derived from the file list; ManifestFromJson does not read it back.
  json doc = {
      {"version", m.version},
      {"container_id", m.container_id},
      {"namespace", m.ns},
      {"image", m.image},
      {"runc_version", m.runc_version},
      {"criu_version", m.criu_version},
      {"kernel_version", m.kernel_version},
      {"frozen_ms", m.frozen_ms},
      {"created", m.created},
      {"steps_ms", steps},
      {"files", files},
      {"total_files", m.files.size()},
      {"total_bytes", m.total_bytes},
  };
  // Two-space indentation and a final newline.
  return doc.dump(2) + "\n";
}

Result<Manifest> ManifestFromJson(const std::string &text) {
  try {
    // Bad JSON, a missing key read with at(), and a wrong type all throw json::exception, which
    // becomes the error below.
    json doc = json::parse(text);
    Manifest m;
    m.version = doc.at("version").get<int>();
    // Only the version is required among the head fields, and it must match exactly.
    if (m.version != kManifestVersion)
      return Errorf("manifest version %d is not known (want %d)", m.version, kManifestVersion);
    // Head fields read with value() default to "" or 0 when absent.
    m.container_id = doc.value("container_id", "");
    m.ns = doc.value("namespace", "");
    m.image = doc.value("image", "");
    m.runc_version = doc.value("runc_version", "");
    m.criu_version = doc.value("criu_version", "");
    m.kernel_version = doc.value("kernel_version", "");
    m.frozen_ms = doc.value("frozen_ms", std::int64_t{0});
    m.created = doc.value("created", "");
    // steps_ms is optional, while files is required: at() throws without it.
    if (doc.contains("steps_ms")) {
      for (const json &step : doc.at("steps_ms")) {
        m.steps_ms.emplace_back(step.at("step").get<std::string>(), step.at("ms").get<std::int64_t>());
      }
    }
    for (const json &f : doc.at("files")) {
      ManifestFile file{f.at("path").get<std::string>(), f.at("size").get<std::int64_t>(),
                        f.at("sha256").get<std::string>()};
      // A single unsafe path rejects the whole manifest.
      if (!SafeRelative(file.path)) return Errorf("manifest names a file outside its location: %q", file.path);
      m.files.push_back(std::move(file));
    }
    // Taken as stored, not recomputed from the files.
    m.total_bytes = doc.value("total_bytes", std::int64_t{0});
    return m;
  } catch (const json::exception &e) {
    return Errorf("manifest is not valid: %s", e.what());
  }
}

// CRIU records the CPU that it dumped on only when asked, and runc does not
// ask. The record lets a host that restores compare its own CPU first
// (`criu cpuinfo check`); the container runs again by now, so the time it
// takes is outside the frozen window.
void RecordCpuInfo(const layout::Location &location, const std::vector<std::string> &agent_env) {
  const std::vector<std::string> env = osutil::WithoutVariable(agent_env, "NOTIFY_SOCKET");
  runtime::CallLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kVersionQueryLimit;
  std::string out;
  // criu writes its CPU record into the image directory, with its log named cpuinfo.log.
  auto exit = runtime::RunChild(
      "criu", {"cpuinfo", "dump", "-D", location.ImageDir(), "--work-dir", location.WorkDir(), "-o", "cpuinfo.log"},
      env, &out, limits);
  // A failure is only logged; the manifest is still written without the record.
  if (!exit.ok() || exit->code != 0) {
    glog::Infof("cannot record the CPU of this checkpoint: %s",
                exit.ok() ? Sprintf("exit status %d: %s", exit->code, FirstLine(out)) : exit.error().message());
  }
}

Error WriteManifest(const shimArgs &args, const ManifestFacts &facts) {
  const layout::Location location(args.ckptPath);
  struct stat image_dir {};
  // Runs before the files are listed, so the record it writes is hashed into the manifest too.
  if (::stat(location.ImageDir().c_str(), &image_dir) == 0 && S_ISDIR(image_dir.st_mode))
    RecordCpuInfo(location, args.env);
  Manifest m = facts.head;
  auto ms = [](auto from, auto to) { return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(); };
  // The window opens when the pause is asked for: it may freeze at once.
  m.frozen_ms = ms(facts.pausing_at, facts.resumed_at);
  m.steps_ms = {{"pause", ms(facts.pausing_at, facts.paused_at)},
                {"dump", ms(facts.paused_at, facts.dumped_at)},
                {"rootfs_export", ms(facts.dumped_at, facts.exported_at)},
                {"resume", ms(facts.exported_at, facts.resumed_at)}};
  m.created = osutil::UtcNow("%Y-%m-%dT%H:%M:%SZ");
  std::vector<std::string> paths;
  if (Error err = ListFiles(location.path(), "", &paths)) return Errorf("list checkpoint files: %w", err);
  // Sorted, so the file list does not depend on readdir order.
  std::sort(paths.begin(), paths.end());
  for (const std::string &path : paths) {
    // Size and digest both come from one read of the file.
    auto digest = rootfs::HashFile(osutil::JoinPath(location.path(), path));
    if (!digest.ok()) return Errorf("manifest: %w", digest.error());
    m.files.push_back({path, digest->size, digest->sha256});
    m.total_bytes += digest->size;
  }
  // Written whole under another name first: a manifest that exists is a
  // complete one, whenever the writer is stopped.
  const std::string temp = location.ManifestTemp();
  if (Error err = WriteAllAndSync(temp, ManifestToJson(m))) return Errorf("write manifest: %w", err);
  // The rename replaces any older manifest in one step, so readers see either the old file or the
  // new one.
  if (::rename(temp.c_str(), location.Manifest().c_str()) != 0) {
    return Errorf("write manifest: %w", SysError("rename", temp));
  }
  // Syncing the directory makes the rename itself durable; a failure here is ignored.
  UniqueFd dir(::open(location.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  glog::Infof("manifest written: %d files, %d bytes, frozen %d ms", m.files.size(), m.total_bytes, m.frozen_ms);
  return {};
}

Result<std::optional<Manifest>> ReadManifest(const std::string &location) {
  const std::string path = layout::Location(location).Manifest();
  auto text = osutil::ReadFile(path);
  if (!text.ok()) {
    // No manifest is not an error: the caller gets an empty optional. Any other read failure is
    // returned.
    if (ErrnoOf(text.error()) == ENOENT) return std::optional<Manifest>();
    return text.error();
  }
  auto manifest = ManifestFromJson(*text);
  // The path is prefixed, so the caller learns which location's manifest is bad.
  if (!manifest.ok()) return Errorf("%s: %v", path, manifest.error());
  return std::optional<Manifest>(std::move(*manifest));
}

namespace {

// "checkpoint location ... does not match its manifest: ..." when anything
// is missing or different; none otherwise.
Error Mismatch(const std::string &location, const std::vector<std::string> &missing,
               const std::vector<std::string> &different) {
  // Both lists go into one message, e.g. "missing [a]; different [b (...)]".
  if (missing.empty() && different.empty()) return {};
  std::string detail;
  if (!missing.empty()) detail += Sprintf("missing %v", missing);
  if (!different.empty()) detail += Sprintf("%sdifferent %v", detail.empty() ? "" : "; ", different);
  return Errorf("checkpoint location %s does not match its manifest: %s", location, detail);
}

}  // namespace

// Hashes each given file with no type or size check; a file that cannot be hashed, a missing one
// included, ends the check with that error rather than a mismatch. It serves the files
// VerifyManifest deferred.
Error VerifyFiles(const std::string &location, const std::vector<ManifestFile> &files) {
  std::vector<std::string> different;
  for (const ManifestFile &f : files) {
    auto digest = rootfs::HashFile(osutil::JoinPath(location, f.path));
    if (!digest.ok()) return Errorf("verify manifest: %w", digest.error());
    if (digest->sha256 != f.sha256)
      different.push_back(Sprintf("%s (%s, manifest says %s)", f.path, digest->sha256, f.sha256));
  }
  return Mismatch(location, {}, different);
}

Error VerifyManifest(const std::string &location, const Manifest &manifest,
                     const std::function<bool(const ManifestFile &)> &defer, std::vector<ManifestFile> *deferred) {
  const layout::Location loc(location);
  std::vector<std::string> missing, different;
  std::string tar_digest;
  // Each file stops at its first difference: absent, not a regular file, wrong size, then wrong
  // digest.
  for (const ManifestFile &f : manifest.files) {
    const std::string path = osutil::JoinPath(location, f.path);
    struct stat st {};
    // Only ENOENT counts as missing; any other lstat failure aborts.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return SysError("lstat", path);
      missing.push_back(f.path);
      continue;
    }
    // lstat is used, so a symbolic link in a listed file's place is reported here.
    if (!S_ISREG(st.st_mode)) {
      different.push_back(f.path + " (not a regular file)");
      continue;
    }
    if (st.st_size != f.size) {
      different.push_back(
          Sprintf("%s (size %d, manifest says %d)", f.path, static_cast<std::int64_t>(st.st_size), f.size));
      continue;
    }
    // The tar is not hashed here; its manifest digest is kept for the digest-file check below.
    if (f.path == layout::kRootfsDiffName) {
      tar_digest = f.sha256;
      continue;
    }
    // A file is deferred only when both the predicate and the output vector are given. It is then
    // size-checked but not hashed, and the caller is left to run VerifyFiles on it.
    if (deferred != nullptr && defer && defer(f)) {
      deferred->push_back(f);
      continue;
    }
    auto digest = rootfs::HashFile(path);
    if (!digest.ok()) return Errorf("verify manifest: %w", digest.error());
    if (digest->sha256 != f.sha256)
      different.push_back(Sprintf("%s (%s, manifest says %s)", f.path, digest->sha256, f.sha256));
  }
  // tar_digest is set only when the tar was present with the right size; otherwise it was already
  // reported.
  if (!tar_digest.empty()) {
    // The tar itself is hashed as it is applied, against its digest file.
    auto held = osutil::ReadFile(loc.RootfsDigest());
    // An unreadable digest file gives empty text, which cannot equal the digest and so is reported
    // as different.
    std::string text = held.ok() ? TrimDigest(*held) : std::string();
    if (text != tar_digest) {
      different.push_back(Sprintf("%s (holds %q, manifest says %s for %s)", layout::kRootfsDigestName, text, tar_digest,
                                  layout::kRootfsDiffName));
    }
  }
  // Everything missing or different is reported together, rather than only the first.
  return Mismatch(location, missing, different);
}

}  // namespace tavik::shim
