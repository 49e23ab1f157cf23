// The files of a location read ahead on a thread of their own, in the
// manifest's order, while the caller compresses what came before: reading
// then costs the export no time of its own. A few large buffers go round
// between the two threads, so memory stays bounded and no page is faulted
// in twice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/piece_queue.h"

namespace tavik::travel {

class FilePrefetch {
 public:
  // What comes next: the start of a file (its checks passed) or a piece of
  // its bytes; a file's pieces add up to its manifest size.
  struct Item {
    bool start = false;
    mode_t mode = 0;
    time_t mtime = 0;
    std::vector<char> buffer;
    std::size_t size = 0;  // bytes of `buffer` in use
  };

  // Starts reading `files` of the location at `location`. A file that is
  // not a regular file, or whose size is not its manifest's, stops the
  // reading with an error (the location changed since its checkpoint).
  FilePrefetch(std::string location, std::vector<shim::ManifestFile> files);
  ~FilePrefetch();
  FilePrefetch(const FilePrefetch &) = delete;
  FilePrefetch &operator=(const FilePrefetch &) = delete;

  // The next item, valid until the next call; the reader's error in its
  // place.
  Result<const Item *> Next();

 private:
  void Run();
  Error ReadFile(const shim::ManifestFile &file);

  const std::string location_;
  const std::vector<shim::ManifestFile> files_;
  PieceQueue<Item> queue_;
  std::thread thread_;
};

}  // namespace tavik::travel
