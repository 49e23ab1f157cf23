/*
 * Packs a checkpoint location into an OCI image layout tar and reads back the image manifest such
 * a tar carries. The checkpoint layer is produced twice through a Sink: once to learn its SHA-256
 * and size, which the config, image manifest and index need before anything is written, and once
 * streamed into the outer archive under the header that size makes possible. The rootfs changeset
 * is copied in as its own layer under the digest the location's manifest gives.
 * ParseCheckpointImage goes the other way and pulls the two layer blobs and the string annotations
 * out of a manifest.
 */
#include "pkg/travel/checkpoint_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/travel/sha256.h"

namespace tavik::travel {
namespace {

using nlohmann::json;

// One MiB: the size of each read buffer and the block size of the outer archive.
constexpr std::size_t kChunk = 1 << 20;

struct ArchiveFree {
  void operator()(struct archive *a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

Error ArchiveError(struct archive *a, const std::string &what) {
  const char *text = archive_error_string(a);
  return Errorf("%s: %s", what, text != nullptr ? text : "unknown archive error");
}

// Writes a regular-file header only; the caller must follow it with exactly `size` bytes of data.
Error Header(struct archive *a, const std::string &name, std::int64_t size, mode_t mode, time_t mtime) {
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry *)> entry(archive_entry_new(),
                                                                                archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Keeps only the 0755 bits: a 0666 file is stored as 0644, and 0640 stays 0640.
  archive_entry_set_perm(entry.get(), mode & 0755);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  // Fixed owner names, so that the layer bytes depend on neither the writing host's users nor
  // groups.
  archive_entry_set_uname(entry.get(), "root");
  archive_entry_set_gname(entry.get(), "root");
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return ArchiveError(a, "write " + name);
  return {};
}

Error Data(struct archive *a, const void *data, std::size_t size, const std::string &name) {
  // A short count is treated as a failure like a negative one.
  if (archive_write_data(a, data, size) != static_cast<la_ssize_t>(size)) return ArchiveError(a, "write " + name);
  return {};
}

// Where the inner tar's bytes go: counted and hashed, and passed on to the
// outer archive when there is one.
struct Sink {
  Sha256 hash;
  std::int64_t size = 0;
  struct archive *outer = nullptr;
  std::string outer_name;
  Error error;
};

// libarchive's write callback for the inner tar. Returning -1 makes libarchive fail the current
// call, and the outer archive's real error is kept in sink->error so the caller can report that
// instead.
la_ssize_t SinkWrite(struct archive *, void *data, const void *buffer, size_t length) {
  auto *sink = static_cast<Sink *>(data);
  sink->hash.Update(buffer, length);
  sink->size += static_cast<std::int64_t>(length);
  if (sink->outer != nullptr) {
    if (Error err = Data(sink->outer, buffer, length, sink->outer_name)) {
      sink->error = err;
      return -1;
    }
  }
  return static_cast<la_ssize_t>(length);
}

// Copies `size` bytes of the file at `path` into archive `a` as `name`.
Error CopyFile(struct archive *a, const std::string &path, const std::string &name, std::int64_t size,
               std::vector<char> &buffer, bool header) {
  // O_NOFOLLOW makes a symlink in place of a listed file fail to open rather than be followed.
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  // The size must equal the manifest's, because the header written next already promises that many
  // bytes.
  if (!S_ISREG(st.st_mode) || st.st_size != size)
    return Errorf("%s is not the %d-byte file its manifest lists", path, size);
  // false lets a caller that wrote the header itself, under a different name, copy only the data.
  if (header) {
    if (Error err = Header(a, name, size, st.st_mode, st.st_mtim.tv_sec)) return err;
  }
  std::int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::int64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    // Reached when the file shrank after fstat; `left` is the shortfall.
    if (n == 0) return Errorf("%s ended %d bytes early", path, left);
    if (Error err = Data(a, buffer.data(), static_cast<std::size_t>(n), name)) return err;
    left -= n;
  }
  return {};
}

// The checkpoint layer: the manifest, then every file but the changeset.
// Written the same way twice (once to learn its digest, which names the
// blob, once into the image), so it must depend on nothing but the files.
Error WriteCheckpointLayer(const std::string &location, const std::string &manifest_text,
                           const shim::Manifest &manifest, Sink *sink) {
  ArchivePtr a(archive_write_new());
  if (!a) return Errorf("archive_write_new failed");
  archive_write_set_format_pax_restricted(a.get());
  // Zero means no blocking, so the sink sees the tar as libarchive emits it, not padded to a block
  // size, and size and hash cover exactly those bytes.
  archive_write_set_bytes_per_block(a.get(), 0);
  if (archive_write_open2(a.get(), sink, nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK)
    return ArchiveError(a.get(), "open layer");
  std::vector<char> buffer(kChunk);
  // A libarchive error caused by a failed SinkWrite is vaguer than the outer error the sink saved,
  // so the saved one is preferred.
  auto fail = [&](Error err) { return sink->error ? sink->error : err; };
  if (Error err = Header(a.get(), layout::kManifestName, static_cast<std::int64_t>(manifest_text.size()), 0640, 0))
    return fail(err);
  if (Error err = Data(a.get(), manifest_text.data(), manifest_text.size(), layout::kManifestName)) return fail(err);
  for (const shim::ManifestFile &file : manifest.files) {
    // The changeset is already a layer of its own and is left out here.
    if (file.path == layout::kRootfsDiffName) continue;
    if (Error err = CopyFile(a.get(), osutil::JoinPath(location, file.path), file.path, file.size, buffer, true))
      return fail(err);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(ArchiveError(a.get(), "finish layer"));
  return {};
}

// Strips the algorithm prefix: "sha256:ab12" gives "ab12"; a string with no ':' is returned whole,
// since npos + 1 wraps to 0.
std::string Hex(const std::string &digest) { return digest.substr(digest.find(':') + 1); }

// Architecture names in the form the OCI image config expects.
const char *HostArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Error WriteBlob(struct archive *a, const std::string &digest, const std::string &content) {
  const std::string name = "blobs/sha256/" + Hex(digest);
  if (Error err = Header(a, name, static_cast<std::int64_t>(content.size()), 0644, 0)) return err;
  return Data(a, content.data(), content.size(), name);
}

}  // namespace

// Every output file that names another by digest has to be built before the tar is opened, so the
// checkpoint layer's digest is computed first by a full pass that writes nowhere.
Error WriteCheckpointImage(const std::string &location, const std::string &ref, const std::string &image, int out_fd) {
  const layout::Location loc(location);
  auto text = osutil::ReadFile(loc.Manifest());
  if (!text.ok()) return Errorf("%s is not a complete checkpoint: %w", location, text.error());
  auto manifest = shim::ManifestFromJson(*text);
  if (!manifest.ok()) return Errorf("%s: %v", loc.Manifest(), manifest.error());

  // First pass: the sink has no outer archive and only counts and hashes.
  Sink first;
  if (Error err = WriteCheckpointLayer(location, *text, *manifest, &first)) return err;
  const std::string layer_digest = first.hash.Finish();
  const std::int64_t layer_size = first.size;

  json layers = json::array();
  json diff_ids = json::array();
  layers.push_back({{"mediaType", kMediaTypeLayer},
                    {"digest", layer_digest},
                    {"size", layer_size},
                    {"annotations", {{kAnnotationLayer, kLayerCheckpoint}}}});
  diff_ids.push_back(layer_digest);
  const shim::ManifestFile *diff = nullptr;
  for (const shim::ManifestFile &file : manifest->files) {
    if (file.path == layout::kRootfsDiffName) diff = &file;
  }
  if (diff != nullptr) {
    layers.push_back({{"mediaType", kMediaTypeLayer},
                      {"digest", diff->sha256},
                      {"size", diff->size},
                      {"annotations", {{kAnnotationLayer, kLayerRootfsDiff}}}});
    diff_ids.push_back(diff->sha256);
  }
  // The manifest's own image name wins; the argument fills in only when that is empty.
  const std::string container_image = manifest->image.empty() ? image : manifest->image;
  json annotations = {
      {kAnnotationContainer, manifest->container_id},
      {kAnnotationImage, container_image},
      {kAnnotationNamespace, manifest->ns},
      {kAnnotationRuncVersion, manifest->runc_version},
      {kAnnotationCriuVersion, manifest->criu_version},
      {kAnnotationKernelVersion, manifest->kernel_version},
      {kAnnotationFrozenMs, std::to_string(manifest->frozen_ms)},
      {kAnnotationTotalBytes, std::to_string(manifest->total_bytes)},
  };
  // A valid image configuration, so that tools which look into any image
  // (and containerd's unpack, if asked) find what they expect.
  json config = {{"architecture", HostArchitecture()},
                 {"os", "linux"},
                 {"config", {{"Labels", annotations}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  // The config's digest is taken over these exact dumped bytes, so the same text has to be written
  // as its blob.
  const std::string config_text = config.dump();
  Sha256 hash;
  hash.Update(config_text.data(), config_text.size());
  const std::string config_digest = hash.Finish();
  json image_manifest = {
      {"schemaVersion", 2},
      {"mediaType", kMediaTypeManifest},
      {"config",
       {{"mediaType", kMediaTypeConfig},
        {"digest", config_digest},
        {"size", static_cast<std::int64_t>(config_text.size())}}},
      {"layers", layers},
      {"annotations", annotations},
  };
  const std::string manifest_text = image_manifest.dump();
  hash.Update(manifest_text.data(), manifest_text.size());
  const std::string manifest_digest = hash.Finish();
  json index = {{"schemaVersion", 2},
                {"manifests",
                 {{{"mediaType", kMediaTypeManifest},
                   {"digest", manifest_digest},
                   {"size", static_cast<std::int64_t>(manifest_text.size())},
                   {"annotations", {{"io.containerd.image.name", ref}}}}}}};

  ArchivePtr a(archive_write_new());
  if (!a) return Errorf("archive_write_new failed");
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_per_block(a.get(), static_cast<int>(kChunk));
  // 1 leaves the last 1 MiB block unpadded, so the tar ends after its closing records.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), out_fd) != ARCHIVE_OK) return ArchiveError(a.get(), "open image");
  if (Error err = WriteBlob(a.get(), config_digest, config_text)) return err;
  if (Error err = WriteBlob(a.get(), manifest_digest, manifest_text)) return err;

  const std::string layer_name = "blobs/sha256/" + Hex(layer_digest);
  // The header needs the layer size up front, which is why the first pass came first.
  if (Error err = Header(a.get(), layer_name, layer_size, 0644, 0)) return err;
  Sink second;
  second.outer = a.get();
  second.outer_name = layer_name;
  // Second pass: the same bytes go through the sink into the outer archive, and they are hashed
  // again as they pass.
  if (Error err = WriteCheckpointLayer(location, *text, *manifest, &second)) return err;
  // A file that changed between passes yields a blob whose name no longer matches its contents, so
  // the image is refused.
  if (second.size != layer_size || second.hash.Finish() != layer_digest)
    return Errorf("%s changed while its image was made", location);
  if (diff != nullptr) {
    const std::string name = "blobs/sha256/" + Hex(diff->sha256);
    if (Error err = Header(a.get(), name, diff->size, 0644, 0)) return err;
    std::vector<char> buffer(kChunk);
    // The changeset's digest comes from the manifest and is not recomputed here.
    if (Error err = CopyFile(a.get(), loc.RootfsDiff(), name, diff->size, buffer, false)) return err;
  }
  const std::string layout_text = R"({"imageLayoutVersion":"1.0.0"})";
  if (Error err = Header(a.get(), "oci-layout", static_cast<std::int64_t>(layout_text.size()), 0644, 0)) return err;
  if (Error err = Data(a.get(), layout_text.data(), layout_text.size(), "oci-layout")) return err;
  const std::string index_text = index.dump();
  if (Error err = Header(a.get(), "index.json", static_cast<std::int64_t>(index_text.size()), 0644, 0)) return err;
  if (Error err = Data(a.get(), index_text.data(), index_text.size(), "index.json")) return err;
  // Closing writes the tar's closing records; a failure here still loses the image.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "finish image");
  return {};
}

// Any missing key or wrong type thrown by at() or get() is caught below and reported as an invalid
// manifest.
Result<CheckpointImage> ParseCheckpointImage(const std::string &manifest_json) {
  try {
    json doc = json::parse(manifest_json);
    if (doc.value("mediaType", "") != kMediaTypeManifest)
      return Errorf("not an OCI image manifest (media type %q)", doc.value("mediaType", ""));
    CheckpointImage image;
    for (const json &layer : doc.at("layers")) {
      std::string role;
      if (layer.contains("annotations")) role = layer["annotations"].value(kAnnotationLayer, "");
      Blob blob{layer.at("digest").get<std::string>(), layer.at("size").get<std::int64_t>()};
      // "sha256:" plus 64 lowercase hex digits is 71 characters; uppercase hex or another
      // algorithm is rejected.
      if (blob.digest.rfind("sha256:", 0) != 0 || blob.digest.size() != 71 ||
          blob.digest.find_first_not_of("0123456789abcdef", 7) != std::string::npos)
        return Errorf("layer digest %q is not a SHA-256 digest", blob.digest);
      // A layer without a known role is still checked but otherwise ignored; if two layers share a
      // role, the later one wins.
      if (role == kLayerCheckpoint) image.checkpoint = blob;
      if (role == kLayerRootfsDiff) image.rootfs_diff = blob;
    }
    // Only the checkpoint layer is required; rootfs_diff keeps an empty digest when no changeset
    // layer exists.
    if (image.checkpoint.digest.empty()) return Errorf("the image is not a checkpoint: no %s layer", kLayerCheckpoint);
    if (doc.contains("annotations")) {
      for (const auto &[key, value] : doc["annotations"].items()) {
        // Non-string annotation values are dropped rather than converted.
        if (value.is_string()) image.annotations[key] = value.get<std::string>();
      }
    }
    return image;
  } catch (const json::exception &e) {
    return Errorf("image manifest is not valid: %s", e.what());
  }
}

}  // namespace tavik::travel
