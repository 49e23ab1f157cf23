// The variables through which the agent steers CRIU, which runc starts and
// which inherits runc's environment.
#pragma once

#include <string>
#include <vector>

#include "pkg/shim/spec.h"

namespace tavik::shim {

inline constexpr char kCriuCallByTavik[] = "CRIU_CALL_BY_TAVIK";
inline constexpr char kCriuLogLevel[] = "CRIU_LOG_LEVEL";
inline constexpr char kLinkRemapSrc[] = "SNAPSHOT_LINK_REMAP_SRC";
inline constexpr char kLinkRemapDst[] = "SNAPSHOT_LINK_REMAP_DST";
inline constexpr char kCriuFault[] = "CRIU_FAULT";

// A level of 0 to 4 as written ("03" and "+3" stay as they are); "1" for an
// empty text and, with a log line, for anything else.
std::string parseCRIULogLevel(const std::string &raw);

// The source of the first /dev/shm mount that comes from a host path (its
// source holds a "/"); empty when there is none.
std::string findDevShmMountSource(const std::vector<SpecMount> &mounts);

}  // namespace tavik::shim
