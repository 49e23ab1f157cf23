/*
 * Reads checkpoint locations for tavikctl. ReadCheckpoint sums sizes from a location's manifest,
 * FindCheckpoints walks a work directory for locations and reads each, and CheckpointJson renders
 * one as indented JSON. A location without a readable manifest is reported as incomplete with zero
 * sizes.
 */
#include "cmd/tavikctl/checkpoint_info.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pkg/layout/layout.h"

namespace tavik::ctl {

namespace fs = std::filesystem;

// A manifest read error is returned; a location with no manifest gives info holding only the
// location, so it reads as incomplete.
Result<CheckpointInfo> ReadCheckpoint(const std::string &location) {
  CheckpointInfo info;
  info.location = location;
  auto manifest = shim::ReadManifest(location);
  if (!manifest.ok()) return manifest.error();
  if (!manifest->has_value()) return info;
  info.manifest = **manifest;
  for (const shim::ManifestFile &f : info.manifest->files) {
    // Sums every file below the image directory: entries of 4096 and 512 bytes give 4608. A name
    // equal to the directory name alone does not count.
    if (f.path.rfind(std::string(layout::kImageDirName) + "/", 0) == 0) info.image_bytes += f.size;
    if (f.path == layout::kRootfsDiffName) {
      info.diff_bytes = f.size;
      // Should several entries name the rootfs diff, the last one's size and digest stand.
      info.digest = f.sha256;
    }
  }
  return info;
}

// True only for a readable, non-empty directory whose every entry name is one a location may hold;
// an empty directory gives false.
bool HoldsOnlyCheckpointFiles(const std::string &location) {
  std::error_code ec;
  bool any = false;
  for (const auto &entry : fs::directory_iterator(location, ec)) {
    if (!layout::IsLocationEntryName(entry.path().filename().string())) return false;
    any = true;
  }
  return !ec && any;
}

std::vector<CheckpointInfo> FindCheckpoints(const std::string &work_dir) {
  std::vector<CheckpointInfo> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(work_dir, fs::directory_options::skip_permission_denied, ec);
  // An error opening or advancing ends the walk; what was found so far is returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are not followed: a checkpoint lies in the work directory.
    if (!it->is_directory() || it->is_symlink()) {
      if (it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().string();
    // A directory counts with a manifest, or with an agent log and nothing foreign, so a
    // checkpoint that began but never finished is listed too.
    bool has_manifest = fs::exists(layout::Location(path).Manifest());
    bool has_log = fs::exists(layout::Location(path).AgentLog());
    if (!has_manifest && !(has_log && HoldsOnlyCheckpointFiles(path))) continue;
    // A location's own subdirectories are never searched.
    it.disable_recursion_pending();
    Result<CheckpointInfo> info = ReadCheckpoint(path);
    if (info.ok()) {
      found.push_back(std::move(info).value());
    } else {
      // An unreadable manifest still lists the location, as incomplete.
      found.push_back(CheckpointInfo{path, std::nullopt, "", 0, 0});
    }
  }
  // Sorted by path text so that output order does not depend on directory order.
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.location < b.location; });
  return found;
}

std::string CheckpointJson(const CheckpointInfo &info) {
  nlohmann::json doc = {{"location", info.location}, {"complete", info.manifest.has_value()}};
  if (info.manifest) {
    const shim::Manifest &m = *info.manifest;
    nlohmann::json steps = nlohmann::json::object();
    for (const auto &[name, ms] : m.steps_ms) steps[name] = ms;
    doc.update({{"container", m.container_id},
                {"namespace", m.ns},
                {"image", m.image},
                {"created", m.created},
                {"digest", info.digest},
                {"frozen_ms", m.frozen_ms},
                {"steps_ms", steps},
                {"image_bytes", info.image_bytes},
                {"diff_bytes", info.diff_bytes},
                {"total_bytes", m.total_bytes},
                {"files", m.files.size()},
                {"runc_version", m.runc_version},
                {"criu_version", m.criu_version}});
  }
  // Invalid UTF-8 in any string becomes U+FFFD instead of throwing.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavik::ctl
