// A checkpoint as an OCI image: one layer holds the location's manifest and
// CRIU's files (a tar), the other is the root file system changeset, which
// is already an OCI layer; the manifest's annotations say what was
// checkpointed, with what, and how long it stood frozen. Any registry can
// hold it and containerd's content store keeps it like any image.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/shim/manifest.h"

namespace tavik::travel {

// Annotation keys of the image manifest.
inline constexpr char kAnnotationContainer[] = "io.tavik.checkpoint.container";
inline constexpr char kAnnotationImage[] = "io.tavik.checkpoint.image";
inline constexpr char kAnnotationNamespace[] = "io.tavik.checkpoint.namespace";
inline constexpr char kAnnotationRuncVersion[] = "io.tavik.checkpoint.runc-version";
inline constexpr char kAnnotationCriuVersion[] = "io.tavik.checkpoint.criu-version";
inline constexpr char kAnnotationKernelVersion[] = "io.tavik.checkpoint.kernel-version";
inline constexpr char kAnnotationFrozenMs[] = "io.tavik.checkpoint.frozen-ms";
inline constexpr char kAnnotationTotalBytes[] = "io.tavik.checkpoint.total-bytes";
// On each layer: which part of the location it holds.
inline constexpr char kAnnotationLayer[] = "io.tavik.checkpoint.layer";
inline constexpr char kLayerCheckpoint[] = "checkpoint";
inline constexpr char kLayerRootfsDiff[] = "rootfs-diff";

inline constexpr char kMediaTypeManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kMediaTypeConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kMediaTypeLayer[] = "application/vnd.oci.image.layer.v1.tar";

// Writes an OCI image layout tar of the checkpoint at `location` to
// `out_fd`, its one image named `ref` for containerd's import. `image` is
// the container's image when the manifest does not name it.
Error WriteCheckpointImage(const std::string &location, const std::string &ref, const std::string &image, int out_fd);

struct Blob {
  std::string digest;
  std::int64_t size = 0;
};

// What a restore needs from an image manifest.
struct CheckpointImage {
  Blob checkpoint;   // manifest and CRIU's files, a tar
  Blob rootfs_diff;  // empty digest when the checkpoint has none
  std::map<std::string, std::string> annotations;
};

// Reads an image manifest made by WriteCheckpointImage; refuses one that is
// not a checkpoint.
Result<CheckpointImage> ParseCheckpointImage(const std::string &manifest_json);

}  // namespace tavik::travel
