// Receives a checkpoint location piece by piece: its manifest first, then
// its files. Every byte is checked against the manifest as it arrives, into
// a temporary directory beside the location; only a location whose every
// file matched is renamed into place. Whatever fails, nothing is left: the
// temporary directory goes with the importer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/sha256.h"

namespace tavik::travel {

// A manifest larger than this is not one the agent wrote.
inline constexpr std::int64_t kManifestSizeLimit = 64 << 20;

class LocationImporter {
 public:
  // Called with the parsed manifest before anything is written, so that a
  // checkpoint that cannot be used here is refused before it takes space.
  using ManifestCheck = std::function<Error(const shim::Manifest &)>;

  explicit LocationImporter(std::string location, ManifestCheck check = {});
  ~LocationImporter();
  LocationImporter(const LocationImporter &) = delete;
  LocationImporter &operator=(const LocationImporter &) = delete;

  // The manifest's text, exactly as the checkpoint holds it.
  Error AddManifest(const std::string &text);
  // One file of the manifest: `size` bytes follow through Write, then
  // EndFile. `mode` is kept without special bits and group or other write.
  Error BeginFile(const std::string &path, std::int64_t size, mode_t mode);
  Error Write(const void *data, std::size_t size);
  Error EndFile();
  // Checks that every file arrived and renames the directory into place.
  Error Commit();

  bool has_manifest() const { return has_manifest_; }
  const shim::Manifest &manifest() const { return manifest_; }
  const std::string &location() const { return location_; }

 private:
  Error MakeTempDir();

  std::string location_;
  ManifestCheck check_;
  shim::Manifest manifest_;
  bool has_manifest_ = false;
  bool committed_ = false;
  std::string temp_;
  osutil::UniqueFd temp_fd_;
  // Manifest entries by path; true once received.
  std::map<std::string, std::pair<const shim::ManifestFile *, bool>> expected_;

  // The file being received.
  const shim::ManifestFile *current_ = nullptr;
  osutil::UniqueFd current_fd_;
  std::int64_t current_done_ = 0;
  Sha256 hash_;
};

}  // namespace tavik::travel
