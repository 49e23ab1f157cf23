/*
 * Both classes wrap libzstd's streaming API. ZstdWriter sends each Write through Pump, which loops
 * compressStream2 and writes every output chunk to the descriptor; Finish ends the frame the same
 * way. ZstdReader starts Run on its own thread when it is constructed. Run decodes the prefix and
 * then the descriptor into buffers taken free from the PieceQueue, pushes each full one, and
 * finishes the queue with any error. The caller takes pieces through Next, and the destructor
 * stops the queue before joining, so TakeFree and Deliver return false and Run can end.
 */
#include "pkg/travel/zstd_stream.h"

#include <unistd.h>
#include <zstd.h>

#include <cstring>

#include "pkg/travel/interrupt.h"

namespace tavik::travel {
namespace {

// Pieces of 4 MiB, four of them going round: one being filled, one being
// checked and written, two waiting.
constexpr std::size_t kPieceSize = std::size_t{4} << 20;
constexpr std::size_t kPieces = 4;

Error WriteAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A signal-interrupted write is retried unless InterruptError reports an interruption; in that
    // case it falls through to the error return below.
    if (n < 0 && errno == EINTR && !InterruptError()) continue;
    if (n < 0) return SysError("write", "archive");
    // Short writes advance the pointer, so the loop ends only once every byte is out.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

bool LooksLikeZstd(const void *data, std::size_t size) {
  static const unsigned char kMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
  return size >= 4 && std::memcmp(data, kMagic, 4) == 0;
}

ZstdWriter::ZstdWriter(int out_fd, int level) : fd_(out_fd), cctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
  // hardware_concurrency may report 0, and the max keeps at least one worker; eight cores give
  // eight workers.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // A libzstd without threads refuses; it then compresses on this thread.
  (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(cores));
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(cctx_); }

Error ZstdWriter::Pump(const void *data, std::size_t size, bool end) {
  ZSTD_inBuffer in{data, size, 0};
  const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
  while (true) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(left)) return Errorf("zstd: %s", ZSTD_getErrorName(left));
    if (Error err = WriteAll(fd_, out_.data(), out.pos)) return err;
    // In continue mode the call is done once all input is consumed. In end mode it is done only
    // when compressStream2 reports 0 bytes left to flush, which may take several rounds.
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

Error ZstdWriter::Write(const void *data, std::size_t size) { return Pump(data, size, false); }

Error ZstdWriter::Finish() { return Pump(nullptr, 0, true); }

ZstdReader::ZstdReader(int in_fd, std::string prefix)
    : fd_(in_fd), prefix_(std::move(prefix)), queue_(kPieces, kPieceSize) {
  thread_ = std::thread([this] { Run(); });
}

ZstdReader::~ZstdReader() {
  queue_.Stop();
  thread_.join();
}

bool ZstdReader::TakeFree(Piece &piece) {
  piece.size = 0;
  return queue_.TakeFree(piece.buffer);
}

bool ZstdReader::Deliver(Piece &piece) {
  const bool taken = queue_.Push(std::move(piece));
  piece = Piece{};
  return taken;
}

void ZstdReader::Run() {
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  std::vector<char> in_buffer(ZSTD_DStreamInSize() * 8);
  Error error;
  std::size_t last = 0;  // ZSTD_decompressStream's hint; 0 at a frame's end
  bool any = false;
  bool running = true;
  std::string pending = std::move(prefix_);
  Piece piece;
  while (running) {
    std::size_t got = 0;
    // Prefix bytes already read from the descriptor are decoded first, at most one input buffer at
    // a time.
    if (!pending.empty()) {
      got = std::min(pending.size(), in_buffer.size());
      std::memcpy(in_buffer.data(), pending.data(), got);
      pending.erase(0, got);
    } else {
      ssize_t n = ::read(fd_, in_buffer.data(), in_buffer.size());
      if (n < 0 && errno == EINTR && !InterruptError()) continue;
      if (n < 0) {
        error = InterruptError() ? InterruptError() : SysError("read", "archive");
        break;
      }
      if (n == 0) {
        // End of file is accepted only after some input and with the decoder's last hint at 0,
        // that is, with a frame fully ended.
        if (!any || last != 0) error = Errorf("the archive is cut short (zstd frame not ended)");
        break;
      }
      got = static_cast<std::size_t>(n);
    }
    any = true;
    ZSTD_inBuffer in{in_buffer.data(), got, 0};
    // A piece is handed on when it is full, so the other thread sees few
    // large ones; a full piece may leave more in the decoder, also when the
    // input is used up.
    bool full = false;
    while (in.pos < in.size || full) {
      if (piece.buffer.empty() && !TakeFree(piece)) {
        running = false;
        break;
      }
      ZSTD_outBuffer out{piece.buffer.data() + piece.size, piece.buffer.size() - piece.size, 0};
      last = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(last)) {
        error = Errorf("the archive is damaged: zstd: %s", ZSTD_getErrorName(last));
        running = false;
        break;
      }
      piece.size += out.pos;
      full = out.pos == out.size;
      // Deliver moves the buffer away and resets the piece, so the next round takes a fresh free
      // buffer.
      if (piece.size == piece.buffer.size() && !Deliver(piece)) {
        running = false;
        break;
      }
    }
  }
  // What the last piece holds comes before the end or the error.
  if (!error && piece.size > 0) (void)Deliver(piece);
  ZSTD_freeDCtx(dctx);
  // The queue carries the error to Next after the delivered pieces; the error is empty on a clean
  // end.
  queue_.Finish(std::move(error));
}

Result<const ZstdReader::Piece *> ZstdReader::Next() {
  auto next = queue_.Next();
  // A null from the queue means the stream ended, and the caller then gets end_, whose size is 0.
  if (next.ok() && *next == nullptr) return &end_;
  return next;
}

}  // namespace tavik::travel
