/*
 * Turns a CRIU error line into a message that names the bind-mounted volume and host file behind
 * it. criuLineFile pulls the container path out of the line, volumeHolding picks the deepest bind
 * mount that contains that path, and explainVolumeFailure joins the mount's source with the rest
 * of the path and wraps the original error. When either of the first two steps finds nothing, the
 * error comes back unchanged.
 */
#include "pkg/shim/restore_volume.h"

#include <algorithm>
#include <string_view>

#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

// A mount counts as a bind either by its type or by a "bind" or "rbind" entry among its options.
bool IsBind(const SpecMount &m) {
  if (m.type == "bind") return true;
  return std::any_of(m.options.begin(), m.options.end(),
                     [](const std::string &o) { return o == "bind" || o == "rbind"; });
}

}  // namespace

// "File " is tried before "file ", each at its first occurrence in the line. The path runs up to
// the first space or colon, and a leading "/" is added before cleaning, so "File data/f has bad
// size" gives "/data/f". A marker followed directly by a space or colon gives an empty path, and
// the next marker is tried.
std::string criuLineFile(const std::string &line) {
  for (std::string_view marker : {"File ", "file "}) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + marker.size());
    std::string_view path = rest.substr(0, rest.find_first_of(" :"));
    if (path.empty()) continue;
    return osutil::CleanPath("/" + std::string(path));
  }
  return "";
}

std::optional<SpecMount> volumeHolding(const Spec &spec, const std::string &container_path) {
  std::optional<SpecMount> best;
  for (const SpecMount &m : spec.mounts) {
    if (!IsBind(m) || m.destination.empty()) continue;
    const std::string dest = osutil::CleanPath(m.destination);
    // Holds means equal to the destination, the root mount, or a prefix followed by '/': "/data"
    // holds "/data/f" but not "/database".
    bool inside = container_path == dest || dest == "/" ||
                  (container_path.size() > dest.size() && container_path.compare(0, dest.size(), dest) == 0 &&
                   container_path[dest.size()] == '/');
    // A strictly longer cleaned destination replaces the current best, so on a tie the first mount
    // in the spec wins.
    if (inside && (!best || dest.size() > osutil::CleanPath(best->destination).size())) best = m;
  }
  return best;
}

Error explainVolumeFailure(const Error &err, const Spec &spec, const std::string &criu_line) {
  const std::string file = criuLineFile(criu_line);
  if (file.empty()) return err;
  auto volume = volumeHolding(spec, file);
  if (!volume) return err;
  const std::string dest = osutil::CleanPath(volume->destination);
  // The destination prefix is stripped unless the mount is at the root. With destination /data,
  // source /host/vol and file /data/f, the host file is /host/vol/f.
  const std::string host_file = osutil::JoinPath(volume->source, file.substr(dest == "/" ? 0 : dest.size()));
  return Errorf(
      "%w\nvolume %s (mounted at %s) is not part of the checkpoint and its file %s (%s in the container) is missing or "
      "changed since: %s",
      err, volume->source, dest, host_file, file, criu_line);
}

}  // namespace tavik::shim
