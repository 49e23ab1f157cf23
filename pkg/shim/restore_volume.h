// Bind-mounted volumes are outside a checkpoint: CRIU reopens the files the
// processes held there from the volume as it is at restore time, and fails
// when one is missing or changed. Its own words name the file relative to
// the container's root; these helpers name the volume and the host file.
#pragma once

#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/shim/spec.h"

namespace tavik::shim {

// The file a CRIU error line names ("File data/f has bad size ...", "Can't
// open file data/f on restore: ..."), as an absolute path in the container;
// empty when the line names none.
std::string criuLineFile(const std::string &line);

// The bind mount of `spec` whose destination holds `container_path`, the
// deepest one when several do.
std::optional<SpecMount> volumeHolding(const Spec &spec, const std::string &container_path);

// `err` told again through the volume when CRIU's first error line names a
// file inside one; `err` itself otherwise.
Error explainVolumeFailure(const Error &err, const Spec &spec, const std::string &criu_line);

}  // namespace tavik::shim
