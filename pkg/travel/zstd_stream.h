// zstd for the archive, with the work spread over threads the way the zstd
// program does it: compression runs on libzstd's workers (one per core)
// while the caller reads files, and decompression runs on a thread of its
// own while the caller checks and writes what comes out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace tavik::travel {

// True when `data` starts with zstd's frame magic number.
bool LooksLikeZstd(const void *data, std::size_t size);

// Compresses what is written into one zstd frame (with its checksum, as
// the zstd program writes it) on `out_fd`.
class ZstdWriter {
 public:
  ZstdWriter(int out_fd, int level);
  ~ZstdWriter();
  ZstdWriter(const ZstdWriter &) = delete;
  ZstdWriter &operator=(const ZstdWriter &) = delete;

  Error Write(const void *data, std::size_t size);
  // Ends the frame; nothing may be written after.
  Error Finish();

 private:
  Error Pump(const void *data, std::size_t size, bool end);
  int fd_;
  ZSTD_CCtx *cctx_;
  std::vector<char> out_;
};

// Decompresses zstd read from `in_fd` (after `prefix`, bytes already read
// from it) on a thread of its own; Next hands out what it produced, in
// order, through a short queue so memory stays bounded.
class ZstdReader {
 public:
  ZstdReader(int in_fd, std::string prefix);
  ~ZstdReader();
  ZstdReader(const ZstdReader &) = delete;
  ZstdReader &operator=(const ZstdReader &) = delete;

  // The next piece of decompressed data, valid until the next call; empty
  // at the end of the stream.
  Result<const std::string *> Next();

 private:
  void Run();
  int fd_;
  std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  std::string current_;
  bool done_ = false;
  bool stop_ = false;
  Error error_;
  std::thread thread_;
};

}  // namespace tavik::travel
