// The SHA-256 of a file that is being written, taken on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/errors/error.h"

namespace tavik::rootfs {

// Hashes the bytes a writer appends to the open file `fd` by reading them
// back (from the page cache) as they land, so that the writer never waits
// for the hash: the root file system export writes while the container's
// tasks stand still, and the hash may finish after they run again. The
// bytes hashed are the file's own, so the digest names exactly what the
// file holds. `fd` must be readable, and stay open until Finish returns.
class AppendDigest {
 public:
  explicit AppendDigest(int fd);
  // Stops at once: what is left unhashed stays so.
  ~AppendDigest();
  AppendDigest(const AppendDigest &) = delete;
  AppendDigest &operator=(const AppendDigest &) = delete;

  // The writer appended `size` more bytes to the file, from where the last
  // ones ended (the file began empty).
  void Appended(std::size_t size);
  // After the last Appended: waits until every byte is hashed, then gives
  // "sha256:" and 64 lower-case hexadecimal digits.
  Result<std::string> Finish();

 private:
  void Run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t written_ = 0;                             // guarded by mu_
  bool done_ = false;                                    // guarded by mu_: no more bytes will come
  bool stop_ = false;                                    // guarded by mu_: give up
  Result<std::string> digest_ = NewError("not hashed");  // set by Run before it ends
  std::thread thread_;
};

}  // namespace tavik::rootfs
