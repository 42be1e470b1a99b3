#include "pkg/util/buffer_pool.h"

#include <utility>

namespace kelvane::util {

std::string BufferPool::Take(size_t atLeast) {
  MutexLock lock(mu_);
  for (size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].capacity() < atLeast) continue;
    std::string b = std::move(kept_[i]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    keptBytes_ -= b.capacity();
    return b;
  }
  return {};
}

void BufferPool::keep(std::string& b) {
  const size_t cap = b.capacity();
  if (cap < minCapacity_ || cap > maxCapacity_ || keptBytes_ + cap > maxBytes_) return;
  b.clear();
  kept_.push_back(std::move(b));
  keptBytes_ += cap;
}

void BufferPool::Give(std::string&& b) {
  std::string drop = std::move(b);
  MutexLock lock(mu_);
  keep(drop);
  // What is not kept is freed with `drop`, after the lock (declared first).
}

void BufferPool::Give(std::vector<std::string>& bs) {
  MutexLock lock(mu_);
  for (auto& b : bs) keep(b);
  // What is not kept is freed with `bs`, by the caller, outside the lock.
}

void BufferPool::Release() {
  std::vector<std::string> drop;
  MutexLock lock(mu_);
  drop.swap(kept_);
  keptBytes_ = 0;
  // Freed after the lock: `drop` was declared before it.
}

size_t BufferPool::Kept() const {
  MutexLock lock(mu_);
  return kept_.size();
}

size_t BufferPool::KeptBytes() const {
  MutexLock lock(mu_);
  return keptBytes_;
}

}  // namespace kelvane::util
