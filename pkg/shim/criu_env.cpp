/*
 * Builds the environment entries for a CRIU checkpoint, in a fixed order: the CRIU_CALL_BY_TAVIK
 * marker, the CRIU_LOG_LEVEL entry, then the SNAPSHOT_LINK_REMAP source and destination pair, but
 * only when the container spec mounts /dev/shm from a path, and last the entry naming the dump's
 * CRIU configuration file when one is set. Entry refuses values holding a zero byte, and each
 * refusal ends buildCkptEnv with that error. parseCRIULogLevel and findDevShmMountSource pick the
 * two values that buildCkptEnv reads from the environment and the spec.
 */
#include "pkg/shim/criu_env.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/network_setup.h"
#include "pkg/shim/runtime_client.h"
#include "pkg/strconv/strconv.h"

namespace tavik::shim {
namespace {

// One NAME=value entry; a zero byte would silently cut the value short in
// the child's environment, so it is refused as setting it would be.
Result<std::string> Entry(const char *name, const std::string &value) {
  // The error carries EINVAL under the name "setenv", the same code that setting such a variable
  // would give.
  if (value.find('\0') != std::string::npos) return SysError("setenv", "", EINVAL);
  return Sprintf("%s=%s", name, value);
}

// Writes `config` beside CRIU's work files and names it in `env`; an empty
// configuration is none.
Error AddDumpCriuConfig(const std::string &location, const std::string &config, std::vector<std::string> &env) {
  // The work directory is created first, since the file lives inside it; an empty `config` writes
  // nothing and adds no entry.
  if (config.empty()) return {};
  const layout::Location files(location);
  if (Error err = osutil::MkdirAll(files.WorkDir(), 0750)) return err;
  if (Error err = osutil::WriteFile(files.DumpCriuConfig(), config, 0640)) return err;
  env.push_back(Sprintf("%s=%s", kCriuConfigFileEnv, files.DumpCriuConfig()));
  return {};
}

}  // namespace

std::string parseCRIULogLevel(const std::string &raw) {
  // A valid level is returned as its original text; for example "7" parses but lies outside 0 to
  // 4, so it is logged and replaced by "1", and unparsable text takes the same path.
  if (raw.empty()) return "1";
  std::optional<std::int64_t> level = strconv::ParseInt64(raw);
  if (level && *level >= 0 && *level <= 4) return raw;
  glog::Infof("Invalid CRIU_LOG_LEVEL '%s', falling back to default '1'", raw);
  return "1";
}

std::string findDevShmMountSource(const std::vector<SpecMount> &mounts) {
  for (const auto &m : mounts) {
    // The first /dev/shm mount whose source contains a slash wins; a source such as "shm" with no
    // slash is skipped.
    if (m.destination == "/dev/shm" && m.source.find('/') != std::string::npos) return m.source;
  }
  return "";
}

Result<std::vector<std::string>> runtimeClient::buildCkptEnv(const std::string &location) const {
  // The remap destination is derived from the location before the spec is checked; it is used only
  // when a shm source is found.
  const std::string dst = layout::Location(location).ExternalDiff();
  if (!conSpec) return NewError("container spec (conSpec) is nil");
  std::vector<std::string> out;

  auto call = Entry(kCriuCallByTavik, "1");
  if (!call.ok()) {
    glog::Infof("Failed to set CRIU_CALL_BY_TAVIK=1: %v", call.error());
    return call.error();
  }
  out.push_back(*call);
  glog::Infof("CRIU_CALL_BY_TAVIK=%s", "1");

  // The level comes from this client's `env` and always ends as a text from 0 to 4.
  const std::string level = parseCRIULogLevel(osutil::LookupIn(env, kCriuLogLevel));
  auto level_entry = Entry(kCriuLogLevel, level);
  if (!level_entry.ok()) {
    glog::Infof("Failed to set CRIU_LOG_LEVEL=%s: %v", level, level_entry.error());
    return Errorf("failed to set CRIU_LOG_LEVEL: %w", level_entry.error());
  }
  out.push_back(*level_entry);
  glog::Infof("CRIU_LOG_LEVEL has been set to %s", level);

  const std::string src = findDevShmMountSource(conSpec->mounts);
  // Without a shm source no remap pair is added, but the dump configuration is still written and
  // named, just as on the path below.
  if (src.empty()) {
    glog::Infof("Skipping /dev/shm remap: no external shm mountpoint found");
    if (Error err = AddDumpCriuConfig(location, dump_criu_config, out)) return err;
    return out;
  }
  glog::Infof("Set SNAPSHOT_LINK_REMAP_SRC=%s,SNAPSHOT_LINK_REMAP_DST=%s", src, dst);
  auto src_entry = Entry(kLinkRemapSrc, src);
  if (!src_entry.ok()) {
    glog::Infof("Failed to set SNAPSHOT_LINK_REMAP_SRC=%s: %v", src, src_entry.error());
    return src_entry.error();
  }
  out.push_back(*src_entry);
  auto dst_entry = Entry(kLinkRemapDst, dst);
  if (!dst_entry.ok()) {
    glog::Infof("Failed to set SNAPSHOT_LINK_REMAP_DST=%s: %v", dst, dst_entry.error());
    return dst_entry.error();
  }
  out.push_back(*dst_entry);
  if (Error err = AddDumpCriuConfig(location, dump_criu_config, out)) return err;
  return out;
}

}  // namespace tavik::shim
