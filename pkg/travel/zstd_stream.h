// zstd for the archive, with the work spread over threads the way the zstd
// program does it: compression runs on libzstd's workers (one per core)
// while the caller reads files, and decompression runs on a thread of its
// own while the caller checks and writes what comes out.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/travel/piece_queue.h"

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
// order, in large pieces. A few buffers go round between the two threads,
// so memory stays bounded and no buffer is allocated or cleared per piece.
class ZstdReader {
 public:
  struct Piece {
    std::vector<char> buffer;
    std::size_t size = 0;  // bytes of `buffer` in use
  };

  ZstdReader(int in_fd, std::string prefix);
  ~ZstdReader();
  ZstdReader(const ZstdReader &) = delete;
  ZstdReader &operator=(const ZstdReader &) = delete;

  // The next piece of decompressed data, valid until the next call; empty
  // (size 0) at the end of the stream.
  Result<const Piece *> Next();

 private:
  void Run();
  // A buffer for the next piece; false once the reader is being destroyed.
  bool TakeFree(Piece &piece);
  bool Deliver(Piece &piece);
  int fd_;
  std::string prefix_;
  PieceQueue<Piece> queue_;
  const Piece end_;  // what Next hands out at the end of the stream
  std::thread thread_;
};

}  // namespace tavik::travel
