// The archiver CRIU finds as "tar" on its PATH, in a gated dump and in a
// restore. CRIU archives every tmpfs mount of the container (/dev,
// /dev/shm, /run and the masking mounts of /proc and /sys) with GNU tar and
// gzip, and extracts each archive again on restore: two programs per mount,
// most of them for nearly empty trees, while the tasks are stopped or the
// restore is being waited for. This one program answers CRIU's two calls in
// process with libarchive:
//   tar --create --gzip ... --directory DIR .         archive DIR to stdout
//   tar --extract --gzip ... --directory DIR          extract stdin into DIR
// and hands every other call to the system's tar. Archives of either kind
// (ours, or GNU tar's from images made without us) go both ways.
#pragma once

#include <string>

struct archive;

namespace tavik::tmpfs_tar {

// Writes the tree below `dir` to standard output: a gzip-compressed tar,
// numeric owners, one file system, hard links kept, holes skipped.
int CreateArchive(const std::string &dir);

// Extracts the archive on standard input into `dir`, as GNU tar does as
// root: owners, exact permissions and modification times restored; nothing
// lands outside `dir`.
int ExtractArchive(const std::string &dir);

// Prints one line "tmpfs tar: WHAT: REASON" (libarchive's reason when `a` is
// given, else errno's) and returns the exit status of a failed call.
int Fail(archive *a, const std::string &what);

}  // namespace tavik::tmpfs_tar
