// Writes into files on a thread of its own, so that a write held up by the
// disk (the kernel throttles a process that dirties pages faster than they
// are written back) does not hold up the checks of the bytes that follow.
// The bytes are copied into a few large buffers that go round, so memory
// stays bounded and the caller's data may go as soon as Write returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::travel {

class BackgroundWriter {
 public:
  BackgroundWriter();
  // Waits for what was queued, then ends the thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter &) = delete;
  BackgroundWriter &operator=(const BackgroundWriter &) = delete;

  // Queues `size` bytes for `fd`, which stays open until Flush returns;
  // `shown` names the file in an error. Returns the first error of an
  // earlier write, if there was one.
  Error Write(int fd, const void *data, std::size_t size, const std::string &shown);
  // Waits until everything queued is written; the first error of a write.
  Error Flush();

 private:
  struct Job {
    int fd = -1;
    std::string shown;
    std::vector<char> buffer;
    std::size_t size = 0;
  };
  void Run();
  // Hands the job being filled to the thread; waits for a free buffer.
  void Submit();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::vector<char>> free_;
  Job filling_;
  bool busy_ = false;  // the thread is writing a job
  bool stop_ = false;
  Error error_;
  std::thread thread_;
};

}  // namespace tavik::travel
