/*
 * Restores a container from a checkpoint directory on this host or from a checkpoint image in
 * containerd's store, as IsLocation decides. From an image, the image manifest is fetched and
 * hashed against its digest. The checkpoint archive and any root file system changeset then stream
 * from ctr into a LocationImporter, whose manifest check runs the preflight before anything is
 * written; a location unpacked earlier is reused instead. Both paths end with the CPU check and
 * `ctr run`, which points the container at the location through an environment variable.
 * MakeCheckpointImage goes the other way.
 */
#include "pkg/travel/restore.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/archive.h"
#include "pkg/travel/checkpoint_image.h"
#include "pkg/travel/location_import.h"
#include "pkg/travel/preflight.h"
#include "pkg/travel/sha256.h"

namespace tavik::travel {
namespace {

constexpr char kUnpackedDir[] = "images";

// The manifest digest of image `ref` in containerd's store, empty when it is
// not there.
Result<std::string> ImageDigest(const Containerd &containerd, const std::string &ref) {
  // Takes the third field of the first `ctr images ls` line whose first field is exactly `ref`.
  auto listing = Ctr(containerd, {"images", "ls"});
  if (!listing.ok()) return listing.error();
  std::istringstream lines(*listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type, digest;
    fields >> name >> type >> digest;
    if (name == ref) return digest;
  }
  return std::string();
}

// Gives 0 when the manifest lists no changeset, so no space is asked for it.
std::int64_t RootfsDiffSize(const shim::Manifest &manifest) {
  for (const shim::ManifestFile &f : manifest.files) {
    if (f.path == layout::kRootfsDiffName) return f.size;
  }
  return 0;
}

// The checks before a restore changes anything, for a checkpoint whose
// files still have to be unpacked (`unpack_to` not empty) or are here.
Error Preflight(const RestoreOptions &options, const shim::Manifest &manifest, const std::string &image,
                const std::string &unpack_to) {
  if (Error err = CheckHostVersions(manifest)) return err;
  // Space for the files is needed only when they are still to be unpacked.
  if (!unpack_to.empty()) {
    if (Error err = CheckSpace(unpack_to, manifest.total_bytes, "the checkpoint's files")) return err;
  }
  // The changeset is written into the new container's snapshot.
  if (Error err = CheckSpace(options.containerd_root, RootfsDiffSize(manifest), "the root file system changes"))
    return err;
  // The image check comes last, so a failing check above refuses before anything is pulled.
  if (image.empty()) return Errorf("the checkpoint does not name its container's image: give it with --image");
  return EnsureImage(options.containerd, image, options.plain_http);
}

// The --image option wins, then the manifest's image, then the image annotation.
std::string ChooseImage(const RestoreOptions &options, const shim::Manifest &manifest, const std::string &annotated) {
  if (!options.image.empty()) return options.image;
  if (!manifest.image.empty()) return manifest.image;
  return annotated;
}

Error CreateContainer(const RestoreOptions &options, const std::string &location, const std::string &image) {
  std::vector<std::string> args{"run", "-d", "--null-io"};
  std::string runc = options.runc_binary;
  // Without a runc binary given, tavik-agent from PATH is used when found; if neither exists, ctr
  // keeps its own. options.args go after the image and the container name.
  if (runc.empty()) {
    auto agent = osutil::LookPath("tavik-agent");
    if (agent.ok()) runc = *agent;
  }
  if (!runc.empty()) args.insert(args.end(), {"--runc-binary", runc});
  args.insert(args.end(), {"--env", "TAVIK_SNAPSHOT_IMAGE_PATH=" + location, image, options.name});
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto run = Ctr(options.containerd, args);
  if (!run.ok()) return Errorf("create container %s: %w", options.name, run.error());
  return {};
}

// The namespace the checkpoint at `location` was taken in, else containerd's
// default. A manifest that cannot be read is reported by the restore itself.
std::string RecordedNamespace(const std::string &location) {
  auto manifest = shim::ReadManifest(osutil::CleanPath(location));
  if (manifest.ok() && manifest->has_value() && !(*manifest)->ns.empty()) return (*manifest)->ns;
  return kDefaultNamespace;
}

Result<std::string> RestoreFromLocation(const RestoreOptions &options) {
  const std::string location = osutil::CleanPath(options.source);
  auto manifest = shim::ReadManifest(location);
  if (!manifest.ok()) return manifest.error();
  shim::Manifest empty;
  // A location without a manifest goes on with an empty one: the version and space checks pass,
  // and the image must come from --image.
  const shim::Manifest &m = manifest->has_value() ? **manifest : empty;
  const std::string image = ChooseImage(options, m, "");
  if (Error err = Preflight(options, m, image, "")) return err;
  if (Error err = CheckCpu(location)) return err;
  if (Error err = CreateContainer(options, location, image)) return err;
  return location;
}

Result<std::string> RestoreFromImage(const RestoreOptions &options) {
  const std::string &ref = options.source;
  auto digest = ImageDigest(options.containerd, ref);
  if (!digest.ok()) return digest.error();
  // Fetches when the reference is not listed or --pull is given, then lists again to get the
  // digest.
  if (digest->empty() || options.pull) {
    std::vector<std::string> fetch{"content", "fetch"};
    if (options.plain_http) fetch.push_back("--plain-http");
    fetch.push_back(ref);
    if (auto fetched = Ctr(options.containerd, fetch); !fetched.ok())
      return Errorf("pull %s: %w", ref, fetched.error());
    digest = ImageDigest(options.containerd, ref);
    if (!digest.ok()) return digest.error();
    if (digest->empty()) return Errorf("pull %s: containerd does not list it afterwards", ref);
  }
  auto manifest_text = Ctr(options.containerd, {"content", "get", *digest});
  if (!manifest_text.ok()) return Errorf("read image %s: %w", ref, manifest_text.error());
  Sha256 hash;
  hash.Update(manifest_text->data(), manifest_text->size());
  // The manifest text is compared by hash with the listed digest before the digests inside it pick
  // out the archive and the changeset.
  if (hash.Finish() != *digest) return Errorf("image %s: its manifest does not hash to %s", ref, *digest);
  auto image = ParseCheckpointImage(*manifest_text);
  if (!image.ok()) return Errorf("image %s: %v", ref, image.error());
  std::string annotated;
  if (auto it = image->annotations.find(kAnnotationImage); it != image->annotations.end()) annotated = it->second;

  // Named by the digest without its prefix, so each image unpacks to one directory.
  const std::string location = UnpackedLocation(options.work_dir, *digest);
  struct stat st {};
  if (::lstat(location.c_str(), &st) == 0) {
    // Unpacked before, and renamed into place only when it matched; the
    // agent checks it against its manifest again before it is used.
    RestoreOptions here = options;
    here.source = location;
    if (here.image.empty()) here.image = annotated;
    return RestoreFromLocation(here);
  }

  std::string image_name;
  // The check runs inside AddManifest, before the temporary directory exists, and sets image_name
  // for CreateContainer.
  LocationImporter importer(location, [&](const shim::Manifest &m) {
    image_name = ChooseImage(options, m, annotated);
    return Preflight(options, m, image_name, location);
  });
  Error err = CtrWithOutput(options.containerd, {"content", "get", image->checkpoint.digest},
                            [&](int fd) { return ReadArchiveInto(fd, importer); });
  if (err) return Errorf("unpack %s: %w", ref, err);
  // The changeset, when the image has one, goes in as one more file of the same importer, with its
  // recorded size.
  if (!image->rootfs_diff.digest.empty()) {
    err = CtrWithOutput(options.containerd, {"content", "get", image->rootfs_diff.digest}, [&](int fd) {
      return ReadFileInto(fd, layout::kRootfsDiffName, image->rootfs_diff.size, importer);
    });
    if (err) return Errorf("unpack %s: %w", ref, err);
  }
  // Commit fails if any manifest file did not arrive; on any return before it, the importer's
  // destructor removes the temporary directory.
  if (Error err = importer.Commit()) return Errorf("unpack %s: %w", ref, err);
  if (Error err = CheckCpu(location)) return err;
  if (Error err = CreateContainer(options, location, image_name)) return err;
  return location;
}

}  // namespace

// A leading "/", "./" or "../", or exactly "." or "..", marks a location without looking; any
// other source counts as one only if it names an existing directory.
bool IsLocation(const std::string &source) {
  if (source.empty()) return false;
  if (source[0] == '/' || source.rfind("./", 0) == 0 || source.rfind("../", 0) == 0 || source == "." || source == "..")
    return true;
  struct stat st {};
  return ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Drops everything up to the first colon: "sha256:ab12" becomes work_dir/images/ab12; with no
// colon, npos + 1 wraps to 0 and the whole digest stays.
std::string UnpackedLocation(const std::string &work_dir, const std::string &digest) {
  return osutil::JoinPath(osutil::JoinPath(work_dir, kUnpackedDir), digest.substr(digest.find(':') + 1));
}

Result<std::string> RestoreContainer(const RestoreOptions &given) {
  if (given.name.empty()) return Errorf("no name for the new container");
  RestoreOptions options = given;
  // An image restore falls back to containerd's default namespace, and a location restore to the
  // namespace its manifest recorded; a namespace given in the options wins.
  if (!IsLocation(options.source)) {
    if (options.containerd.ns.empty()) options.containerd.ns = kDefaultNamespace;
    return RestoreFromImage(options);
  }
  if (options.containerd.ns.empty()) options.containerd.ns = RecordedNamespace(options.source);
  return RestoreFromLocation(options);
}

Error MakeCheckpointImage(const Containerd &containerd, const std::string &location, const std::string &ref) {
  auto manifest = shim::ReadManifest(location);
  if (!manifest.ok()) return manifest.error();
  if (!manifest->has_value()) return Errorf("%s has no %s: not a complete checkpoint", location, layout::kManifestName);
  const shim::Manifest &m = **manifest;
  std::string image = m.image;
  // The image comes from the manifest, or else from the Image field of `ctr containers info` in
  // the checkpoint's namespace; a failed call or unparsable output leaves it empty.
  if (image.empty() && !m.container_id.empty()) {
    // Containers made with ctr carry no image annotation into their spec;
    // containerd's record of the container still knows it.
    Containerd where = containerd;
    if (!m.ns.empty()) where.ns = m.ns;
    auto info = Ctr(where, {"containers", "info", m.container_id});
    if (info.ok()) {
      try {
        image = nlohmann::json::parse(*info).value("Image", "");
      } catch (const nlohmann::json::exception &) {
      }
    }
  }
  // WriteCheckpointImage writes the image to ctr's standard input for the import.
  Error err = CtrWithInput(containerd, {"images", "import", "--no-unpack", "--all-platforms", "-"},
                           [&](int fd) { return WriteCheckpointImage(location, ref, image, fd); });
  if (err) return Errorf("make image %s of %s: %w", ref, location, err);
  return {};
}

}  // namespace tavik::travel
