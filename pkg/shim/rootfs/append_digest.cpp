/*
 * Hashes a file's bytes on a background thread as a writer reports them. Appended raises the
 * written count under the mutex and wakes the thread, which preads from its hashed offset up to
 * that count. Finish sets done and joins the thread to collect the digest. The destructor sets
 * stop, so the thread quits without hashing what is left.
 */
#include "pkg/shim/rootfs/append_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/shim/rootfs/digest.h"

namespace tavik::rootfs {
namespace {

constexpr std::int64_t kReadBlock = 1 << 20;

}  // namespace

// thread_ is the last member declared, so it starts only after fd_, the mutex, the counters and
// digest_ are initialised.
AppendDigest::AppendDigest(int fd) : fd_(fd), thread_([this] { Run(); }) {}

AppendDigest::~AppendDigest() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The joinable check is needed because Finish may already have joined the thread.
  if (thread_.joinable()) thread_.join();
}

void AppendDigest::Appended(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ += static_cast<std::int64_t>(size);
  }
  cv_.notify_all();
}

Result<std::string> AppendDigest::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return digest_;
}

void AppendDigest::Run() {
  Sha256 sha;
  if (!sha.ok()) {
    digest_ = NewError("sha256 init failed");
    return;
  }
  std::unique_ptr<char[]> buf(new char[kReadBlock]);
  std::int64_t hashed = 0;
  for (;;) {
    std::int64_t ready = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Wakes for a give-up, for the end of input, or for bytes not yet hashed.
      cv_.wait(lock, [&] { return stop_ || done_ || written_ > hashed; });
      if (stop_) {
        digest_ = NewError("hash given up");
        return;
      }
      // Breaks only when done and caught up; if done_ is set while bytes remain, they are hashed
      // first.
      if (written_ == hashed) break;  // done, and every byte hashed
      // The count is copied and the lock released before reading, so Appended never blocks on the
      // hashing.
      ready = written_;
    }
    while (hashed < ready) {
      // pread reads at an explicit offset, at most 1 MiB per call, and leaves the file position
      // the writer appends at untouched.
      ssize_t n = ::pread(fd_, buf.get(), static_cast<std::size_t>(std::min(kReadBlock, ready - hashed)), hashed);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the file is shorter than the reported count. For example, 3 bytes are
      // written but 10 are reported, and the read at offset 3 returns 0.
      if (n <= 0) {
        digest_ = n < 0 ? SysError("pread", "") : NewError("the file ended before its written bytes");
        return;
      }
      sha.Update(buf.get(), static_cast<std::size_t>(n));
      hashed += n;
    }
  }
  digest_ = sha.Text();
}

}  // namespace tavik::rootfs
