#include "pkg/shim/criu_env.h"

#include <cstdlib>
#include <optional>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/runtime_client.h"
#include "pkg/strconv/strconv.h"

namespace tavik::shim {
namespace {

Error Setenv(const char *name, const std::string &value) {
  // A zero byte would silently cut the value short.
  if (value.find('\0') != std::string::npos) return SysError("setenv", "", EINVAL);
  if (::setenv(name, value.c_str(), 1) != 0) return SysError("setenv", "");
  return {};
}

}  // namespace

std::string parseCRIULogLevel(const std::string &raw) {
  if (raw.empty()) return "1";
  std::optional<std::int64_t> level = strconv::ParseInt64(raw);
  if (level && *level >= 0 && *level <= 4) return raw;
  glog::Infof("Invalid CRIU_LOG_LEVEL '%s', falling back to default '1'", raw);
  return "1";
}

std::string findDevShmMountSource(const std::vector<SpecMount> &mounts) {
  for (const auto &m : mounts) {
    if (m.destination == "/dev/shm" && m.source.find('/') != std::string::npos) return m.source;
  }
  return "";
}

Error runtimeClient::updateCkptEnvs(const std::string &location) {
  const std::string dst = layout::Location(location).ExternalDiff();
  if (!conSpec) return NewError("container spec (conSpec) is nil");

  if (Error err = Setenv(kCriuCallByTavik, "1")) {
    glog::Infof("Failed to set CRIU_CALL_BY_TAVIK=1: %v", err);
    return err;
  }
  glog::Infof("CRIU_CALL_BY_TAVIK=%s", "1");

  const std::string level = parseCRIULogLevel(osutil::Getenv(kCriuLogLevel));
  if (Error err = Setenv(kCriuLogLevel, level)) {
    glog::Infof("Failed to set CRIU_LOG_LEVEL=%s: %v", level, err);
    return Errorf("failed to set CRIU_LOG_LEVEL: %w", err);
  }
  glog::Infof("CRIU_LOG_LEVEL has been set to %s", level);

  const std::string src = findDevShmMountSource(conSpec->mounts);
  if (src.empty()) {
    glog::Infof("Skipping /dev/shm remap: no external shm mountpoint found");
    return {};
  }
  glog::Infof("Set SNAPSHOT_LINK_REMAP_SRC=%s,SNAPSHOT_LINK_REMAP_DST=%s", src, dst);
  if (Error err = Setenv(kLinkRemapSrc, src)) {
    glog::Infof("Failed to set SNAPSHOT_LINK_REMAP_SRC=%s: %v", src, err);
    return err;
  }
  if (Error err = Setenv(kLinkRemapDst, dst)) {
    glog::Infof("Failed to set SNAPSHOT_LINK_REMAP_DST=%s: %v", dst, err);
    return err;
  }
  return {};
}

}  // namespace tavik::shim
