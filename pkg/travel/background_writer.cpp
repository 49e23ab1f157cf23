/*
 * Copies the caller's bytes into four rotating 4 MiB buffers and writes them to disk on a
 * dedicated thread. Write fills filling_ on the caller's thread and hands it to queue_ through
 * Submit; Run takes each job, writes it and returns its buffer to free_. mu_ and cv_ guard queue_,
 * free_, busy_, stop_ and error_, and only the first write error is kept.
 */
#include "pkg/travel/background_writer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavik::travel {
namespace {

// Four buffers of 4 MiB: one being filled, one being written, two waiting.
constexpr std::size_t kBufferSize = std::size_t{4} << 20;
constexpr std::size_t kBuffers = 4;

// Loops because write may accept only part of the data; EINTR retries, and any other error names
// the file through `shown`.
Error WriteAll(int fd, const char *data, std::size_t size, const std::string &shown) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", shown);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

BackgroundWriter::BackgroundWriter() {
  for (std::size_t i = 0; i < kBuffers; ++i) free_.emplace_back(kBufferSize);
  thread_ = std::thread([this] { Run(); });
}

BackgroundWriter::~BackgroundWriter() {
  (void)Flush();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundWriter::Run() {
  // The operator's stop signals go to the thread that reads the archive.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // The wait only ends on an empty queue when stop_ is set, so jobs still queued are written
    // first.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Read under the lock; the write runs unlocked so Write can keep filling and submitting
    // meanwhile.
    const bool failed = static_cast<bool>(error_);
    lock.unlock();
    // After a failed write the rest is dropped: the import fails anyway.
    Error err = failed ? Error{} : WriteAll(job.fd, job.buffer.data(), job.size, job.shown);
    lock.lock();
    if (err && !error_) error_ = err;
    // The buffer is returned even after a failure, so a Write waiting for a free one wakes and
    // sees error_.
    free_.push_back(std::move(job.buffer));
    busy_ = false;
    cv_.notify_all();
  }
}

void BackgroundWriter::Submit() {
  std::unique_lock<std::mutex> lock(mu_);
  if (filling_.size > 0) {
    queue_.push_back(std::move(filling_));
    filling_ = Job{};
    cv_.notify_all();
  }
}

Error BackgroundWriter::Write(int fd, const void *data, std::size_t size, const std::string &shown) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    // A buffer holds bytes for one descriptor only, so a change of fd submits the partial buffer
    // first.
    if (filling_.fd != fd && filling_.size > 0) Submit();
    if (filling_.buffer.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !free_.empty(); });
      if (error_) return error_;
      filling_.buffer = std::move(free_.back());
      free_.pop_back();
      filling_.size = 0;
    }
    filling_.fd = fd;
    filling_.shown = shown;
    // Example: 10 MiB into an idle writer fills and submits two 4 MiB buffers and leaves 2 MiB in
    // filling_ until Flush, a full buffer or another fd.
    const std::size_t n = std::min(size, filling_.buffer.size() - filling_.size);
    std::memcpy(filling_.buffer.data() + filling_.size, p, n);
    filling_.size += n;
    p += n;
    size -= n;
    if (filling_.size == filling_.buffer.size()) Submit();
  }
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

Error BackgroundWriter::Flush() {
  Submit();
  std::unique_lock<std::mutex> lock(mu_);
  // busy_ covers the job Run has already popped, which an empty queue alone would miss.
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  return error_;
}

}  // namespace tavik::travel
