// Pieces of data handed from a producer thread to a consumer, in order, in
// a few large buffers that go round between the two: memory stays bounded
// and no buffer is allocated or cleared per piece. `Item` has a
// `std::vector<char> buffer` member; an item whose buffer is empty carries
// no bytes (a marker such as the start of a file).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::travel {

template <typename Item>
class PieceQueue {
 public:
  PieceQueue(std::size_t buffers, std::size_t buffer_size) {
    for (std::size_t i = 0; i < buffers; ++i) free_.emplace_back(buffer_size);
  }

  // Producer: a free buffer into `buffer`, waiting for one; false once the
  // consumer stopped.
  bool TakeFree(std::vector<char> &buffer) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return false;
    buffer = std::move(free_.back());
    free_.pop_back();
    return true;
  }

  // Producer: hands `item` on; false once the consumer stopped.
  bool Push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    ready_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Producer: nothing follows; `error`, when there is one, ends the stream.
  void Finish(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
    done_ = true;
    cv_.notify_all();
  }

  // Consumer: the next item, valid until the next call; nullptr at the end,
  // or the producer's error.
  Result<const Item *> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    // The item handed out last is done with: its buffer goes round again.
    if (!current_.buffer.empty()) {
      free_.push_back(std::move(current_.buffer));
      cv_.notify_all();
    }
    current_ = Item{};
    cv_.wait(lock, [&] { return done_ || !ready_.empty(); });
    if (!ready_.empty()) {
      current_ = std::move(ready_.front());
      ready_.pop_front();
      return static_cast<const Item *>(&current_);
    }
    if (error_) return error_;
    return static_cast<const Item *>(nullptr);
  }

  // Consumer: no more items are wanted; the producer's waits end.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> ready_;
  std::vector<std::vector<char>> free_;
  Item current_;
  bool done_ = false;
  bool stop_ = false;
  Error error_;
};

}  // namespace tavik::travel
