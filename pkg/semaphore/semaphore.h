// The daemon's admission set: at most one job per container id and at most
// `max` jobs in all. Nobody waits for room: a caller that cannot be admitted
// is refused at once and is expected to retry. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

#include "pkg/errors/error.h"

namespace tavik::semaphore {

class Semaphore {
 public:
  // An empty set admitting at most `max` ids (NewSemaphore).
  explicit Semaphore(std::size_t max);
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;

  // Admits `id`, or refuses with "reach max, wait release and retry" when
  // the set is full, or "id: <id>, has acquired" when `id` is admitted.
  Error Acquire(const std::string &id);
  // Removes `id`; an id that is not admitted is ignored.
  void Release(const std::string &id);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> id_store_;
  std::size_t max_;
};

}  // namespace tavik::semaphore
