#include "pkg/travel/zstd_stream.h"

#include <unistd.h>
#include <zstd.h>

#include <cstring>

#include "pkg/travel/interrupt.h"

namespace tavik::travel {
namespace {

constexpr std::size_t kQueueDepth = 8;

Error WriteAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR && !InterruptError()) continue;
    if (n < 0) return SysError("write", "archive");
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
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

Error ZstdWriter::Write(const void *data, std::size_t size) { return Pump(data, size, false); }

Error ZstdWriter::Finish() { return Pump(nullptr, 0, true); }

ZstdReader::ZstdReader(int in_fd, std::string prefix) : fd_(in_fd), prefix_(std::move(prefix)) {
  thread_ = std::thread([this] { Run(); });
}

ZstdReader::~ZstdReader() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ZstdReader::Run() {
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  std::vector<char> in_buffer(ZSTD_DStreamInSize() * 8);
  const std::size_t out_size = std::size_t{1} << 20;
  Error error;
  std::size_t last = 0;  // ZSTD_decompressStream's hint; 0 at a frame's end
  bool any = false;
  auto deliver = [&](std::string &&piece) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stop_ || ready_.size() < kQueueDepth; });
    if (stop_) return false;
    ready_.push_back(std::move(piece));
    cv_.notify_all();
    return true;
  };
  bool running = true;
  std::string pending = std::move(prefix_);
  while (running) {
    std::size_t got = 0;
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
        if (!any || last != 0) error = Errorf("the archive is cut short (zstd frame not ended)");
        break;
      }
      got = static_cast<std::size_t>(n);
    }
    any = true;
    ZSTD_inBuffer in{in_buffer.data(), got, 0};
    // A full output buffer may leave more in the decoder, also when the
    // input is used up.
    bool full = false;
    while (in.pos < in.size || full) {
      std::string piece(out_size, '\0');
      ZSTD_outBuffer out{piece.data(), piece.size(), 0};
      last = ZSTD_decompressStream(dctx, &out, &in);
      full = out.pos == out.size;
      if (ZSTD_isError(last)) {
        error = Errorf("the archive is damaged: zstd: %s", ZSTD_getErrorName(last));
        running = false;
        break;
      }
      piece.resize(out.pos);
      if (!piece.empty() && !deliver(std::move(piece))) {
        running = false;
        break;
      }
    }
  }
  ZSTD_freeDCtx(dctx);
  std::lock_guard<std::mutex> lock(mu_);
  error_ = error;
  done_ = true;
  cv_.notify_all();
}

Result<const std::string *> ZstdReader::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_ || !ready_.empty(); });
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return &current_;
  }
  if (error_) return error_;
  current_.clear();
  return &current_;
}

}  // namespace tavik::travel
