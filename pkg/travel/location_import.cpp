/*
 * Receives a checkpoint location through calls in a fixed order: AddManifest once, then BeginFile,
 * Write and EndFile for each manifest file, then Commit. AddManifest parses and checks the
 * manifest, and only then creates the temporary directory beside the location. Each file's bytes
 * are counted and hashed as they arrive, and EndFile compares them with the file's manifest entry.
 * Commit renames the directory into place once every entry has arrived; otherwise the destructor
 * removes it.
 */
#include "pkg/travel/location_import.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/rootfs/in_root.h"
#include "pkg/travel/interrupt.h"

namespace tavik::travel {
namespace {

// Splits at the last slash: "a/b" gives "a", "/a" gives "/", and a name with no slash gives ".".
std::string ParentOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loops because write may take fewer bytes than asked. A write cut by a signal is retried only
// while no stop has been asked for; after a stop it fails with a write error naming `shown`.
Error WriteAll(int fd, const void *data, std::size_t size, const std::string &shown) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR && !InterruptError()) continue;
    if (n < 0) return SysError("write", shown);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

LocationImporter::LocationImporter(std::string location, ManifestCheck check)
    : location_(osutil::CleanPath(location)), check_(std::move(check)) {}

// Both descriptors close before the removal; the directory goes unless Commit renamed it, and
// removal errors are dropped.
LocationImporter::~LocationImporter() {
  current_fd_.reset();
  temp_fd_.reset();
  if (!temp_.empty() && !committed_) {
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
}

// lstat also refuses a dangling symlink at the location.
Error LocationImporter::MakeTempDir() {
  struct stat st {};
  if (::lstat(location_.c_str(), &st) == 0) return Errorf("%s exists already", location_);
  const std::string parent = ParentOf(location_);
  if (Error err = osutil::MkdirAll(parent, 0750)) return err;
  // Beside the location, so that the final rename stays on one file system.
  std::string pattern = parent + "/." + osutil::BaseName(location_) + ".import-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern);
  temp_ = pattern;
  (void)::chmod(temp_.c_str(), 0750);
  // This descriptor is the root that BeginFile resolves every file's parent under.
  temp_fd_.reset(::open(temp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!temp_fd_) return SysError("open", temp_);
  return {};
}

// Every check here runs before MakeTempDir, so a refused manifest leaves nothing on disk.
Error LocationImporter::AddManifest(const std::string &text) {
  if (has_manifest_) return Errorf("%s appears twice", layout::kManifestName);
  auto parsed = shim::ManifestFromJson(text);
  if (!parsed.ok()) return parsed.error();
  manifest_ = std::move(*parsed);
  has_manifest_ = true;
  // expected_ points into manifest_.files; has_manifest_ keeps manifest_ from being assigned
  // again, so those pointers stay valid.
  for (const shim::ManifestFile &f : manifest_.files) {
    if (f.path == layout::kManifestName || f.path == layout::kAgentLogName)
      return Errorf("manifest lists %q, which no checkpoint holds as a file of its own", f.path);
    if (!expected_.emplace(f.path, std::make_pair(&f, false)).second) return Errorf("manifest lists %q twice", f.path);
  }
  if (check_) {
    if (Error err = check_(manifest_)) return err;
  }
  if (Error err = MakeTempDir()) return err;
  osutil::UniqueFd fd(
      ::openat(temp_fd_.get(), layout::kManifestName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) return SysError("create", temp_ + "/" + layout::kManifestName);
  return WriteAll(fd.get(), text.data(), text.size(), layout::kManifestName);
}

// The size must equal the manifest's before any byte arrives, and the path is marked received at
// once, so a second BeginFile for it fails even if the first never ended.
Error LocationImporter::BeginFile(const std::string &path, std::int64_t size, mode_t mode) {
  if (!has_manifest_) return Errorf("the checkpoint does not begin with %s", layout::kManifestName);
  if (current_ != nullptr) return Errorf("%s begins before %s ends", path, current_->path);
  auto it = expected_.find(path);
  if (it == expected_.end()) return Errorf("%q is not in the manifest", path);
  if (it->second.second) return Errorf("%s appears twice", path);
  const shim::ManifestFile &want = *it->second.first;
  if (size != want.size) return Errorf("%s differs: %d bytes, manifest says %d", path, size, want.size);
  it->second.second = true;

  // The names are the manifest's own, which holds relative names without
  // "..": resolving the parent inside the temporary directory keeps even a
  // name that gets past that inside it.
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  osutil::UniqueFd parent = rootfs::OpenDirInRoot(temp_fd_.get(), dir, true);
  if (!parent) return SysError("mkdir", temp_ + "/" + dir);
  current_fd_.reset(
      ::openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0755) | 0600));
  if (!current_fd_) return SysError("create", temp_ + "/" + path);
  current_ = &want;
  current_done_ = 0;
  return {};
}

// Excess is refused before hashing or writing: with a manifest size of 10 and 8 bytes done, a
// 4-byte piece makes 12 and fails.
Error LocationImporter::Write(const void *data, std::size_t size) {
  if (current_ == nullptr) return Errorf("data outside a file");
  if (Error err = InterruptError()) return err;
  if (current_done_ + static_cast<std::int64_t>(size) > current_->size)
    return Errorf("%s differs: longer than the manifest's %d bytes", current_->path, current_->size);
  hash_.Update(data, size);
  current_done_ += static_cast<std::int64_t>(size);
  return WriteAll(current_fd_.get(), data, size, current_->path);
}

// Clears current_ and closes the file before checking, so no descriptor stays open on failure; a
// short file is caught here, since Write only catches a long one.
Error LocationImporter::EndFile() {
  if (current_ == nullptr) return Errorf("no file to end");
  const shim::ManifestFile &want = *current_;
  current_ = nullptr;
  current_fd_.reset();
  std::string got = hash_.Finish();
  if (current_done_ != want.size)
    return Errorf("%s differs: %d bytes, manifest says %d", want.path, current_done_, want.size);
  if (got != want.sha256) return Errorf("%s differs: %s, manifest says %s", want.path, got, want.sha256);
  return {};
}

Error LocationImporter::Commit() {
  if (!has_manifest_) return Errorf("the checkpoint has no %s", layout::kManifestName);
  if (current_ != nullptr) return Errorf("%s is cut short", current_->path);
  std::vector<std::string> missing;
  for (const auto &[path, entry] : expected_) {
    if (!entry.second) missing.push_back(path);
  }
  if (!missing.empty()) return Errorf("missing from the checkpoint: %v", missing);
  // RENAME_NOREPLACE makes the rename fail if the location appeared after MakeTempDir's check.
  temp_fd_.reset();
  // The location may have appeared meanwhile: never replace it.
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, location_.c_str(), RENAME_NOREPLACE) != 0) {
    return Errorf("put %s into place: %w", location_, SysError("rename", temp_));
  }
  // Set right after the rename so the destructor leaves the placed directory alone; syncing the
  // parent is best effort.
  committed_ = true;
  osutil::UniqueFd dir(::open(ParentOf(location_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

}  // namespace tavik::travel
