// One file for a whole checkpoint location: a tar whose first entry is the
// manifest and whose other entries are the manifest's files, compressed with
// zstd (on every core), gzip or not at all. Written and read as a stream, so
// it can go through a pipe and never needs a second copy on disk.
#pragma once

#include <string>

#include "pkg/errors/error.h"
#include "pkg/travel/location_import.h"

namespace tavik::travel {

enum class Compression { kZstd, kGzip, kNone };

// "zstd", "gzip" or "none".
Result<Compression> ParseCompression(const std::string &name);

// Writes the archive of the location at `location` to `out_fd`. The files
// are the ones its manifest lists; a file whose size is not the manifest's
// stops the export (the location changed since its checkpoint).
Error ExportLocation(const std::string &location, int out_fd, Compression compression);

// Reads an archive (any of the three compressions, found from its first
// bytes) from `in_fd` into `importer`, and commits it when every file
// matched its manifest.
Error ImportArchive(int in_fd, LocationImporter &importer);

// Reads the entries of an archive into `importer` without committing: for
// a location that arrives in more than one part.
Error ReadArchiveInto(int in_fd, LocationImporter &importer);

// Reads `size` bytes from `in_fd` into `importer` as the file `path`.
Error ReadFileInto(int in_fd, const std::string &path, std::int64_t size, LocationImporter &importer);

}  // namespace tavik::travel
