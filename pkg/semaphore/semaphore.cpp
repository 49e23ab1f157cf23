#include "pkg/semaphore/semaphore.h"

namespace tavik::semaphore {

Semaphore::Semaphore(std::size_t max) : max_(max) { id_store_.reserve(max); }

Error Semaphore::Acquire(const std::string &id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Fullness is tested first: an admitted id asked for again while the set
  // is full gets the "reach max" refusal.
  if (id_store_.size() >= max_) return NewError("reach max, wait release and retry");
  if (id_store_.contains(id)) return Errorf("id: %s, has acquired", id);
  id_store_.insert(id);
  return {};
}

void Semaphore::Release(const std::string &id) {
  std::lock_guard<std::mutex> lock(mu_);
  id_store_.erase(id);
}

}  // namespace tavik::semaphore
