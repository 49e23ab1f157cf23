// The manifest of a checkpoint location ("manifest.json"). The checkpoint
// command writes it last, after the container runs again, so it is the mark
// of a complete checkpoint: it lists every file of the location with its
// size and SHA-256, and says what was checkpointed, with which runc and CRIU,
// and how long the container stood frozen. A restore checks the location
// against it before anything changes, so a checkpoint that a failed or
// killed job left behind, or one changed since, is refused at once with the
// files that are missing or different.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/shim.h"

namespace tavik::shim {

inline constexpr int kManifestVersion = 1;

struct ManifestFile {
  std::string path;  // relative to the location
  std::int64_t size = 0;
  std::string sha256;  // "sha256:" and 64 hex digits
};

struct Manifest {
  int version = kManifestVersion;
  std::string container_id;
  std::string ns;     // containerd namespace: the state root's last element
  std::string image;  // empty when the bundle's spec does not say
  std::string runc_version;
  std::string criu_version;
  std::string kernel_version;  // uname's release of the checkpointing host
  std::int64_t frozen_ms = 0;
  // When the checkpoint was complete, UTC, "YYYY-MM-DDTHH:MM:SSZ".
  std::string created;
  // How long each step of the checkpoint took, in the order they ran.
  std::vector<std::pair<std::string, std::int64_t>> steps_ms;
  std::vector<ManifestFile> files;
  std::int64_t total_bytes = 0;
};

// What the manifest says beyond the files, gathered before the container is
// paused (asking runc and CRIU for their versions takes time that must not
// fall in the frozen window); the checkpoint command stamps the pause and
// the resume.
struct ManifestFacts {
  Manifest head;
  std::chrono::steady_clock::time_point pausing_at{};  // the pause asked for
  std::chrono::steady_clock::time_point paused_at{};
  std::chrono::steady_clock::time_point dumped_at{};
  std::chrono::steady_clock::time_point exported_at{};
  std::chrono::steady_clock::time_point resumed_at{};
};

ManifestFacts GatherManifestFacts(const shimArgs &args, const std::string &image);

// Hashes every file of the location (except the agent's log, which grows
// later, and the manifest) and writes the manifest under a temporary name
// that is then renamed into place.
Error WriteManifest(const shimArgs &args, const ManifestFacts &facts);

// The first line of `program --version`, run with `agent_env` (without
// NOTIFY_SOCKET); empty when it cannot be run.
std::string ProgramVersion(const std::string &program, const std::vector<std::string> &agent_env);

// Reads and parses the manifest of `location`. An absent manifest is not an
// error: the result is then empty.
Result<std::optional<Manifest>> ReadManifest(const std::string &location);

// Checks every file listed in `manifest` against the location. The tar of
// root file system changes is checked by size here and by content when it
// is applied (against its digest file, which must hold the manifest's
// digest), so the largest file is read once.
Error VerifyManifest(const std::string &location, const Manifest &manifest);

std::string ManifestToJson(const Manifest &manifest);
Result<Manifest> ManifestFromJson(const std::string &text);

}  // namespace tavik::shim
