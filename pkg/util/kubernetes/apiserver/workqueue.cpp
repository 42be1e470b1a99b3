/*
 * Moves keys between three containers under one mutex: dirty_ holds keys that still need work,
 * processing_ those handed out, and queue_ the order of those ready to go. Delayed adds sit in
 * waiting_ until a Get call promotes them, as no timer thread does it. A caller must follow a
 * successful Get with Done, or later adds of that key stay parked in dirty_.
 */
#include "pkg/util/kubernetes/apiserver/workqueue.h"

#include <algorithm>

namespace kelvane::apiserver {

void WorkQueue::addLocked(const std::string& key) {
  if (shutdown_ || dirty_.contains(key)) return;
  dirty_.insert(key);
  if (processing_.contains(key)) return;  // handed out again after Done
  queue_.push_back(key);
  cv_.NotifyAll();
}

void WorkQueue::Add(const std::string& key) {
  util::MutexLock lock(mu_);
  addLocked(key);
}

void WorkQueue::AddRateLimited(const std::string& key) {
  util::MutexLock lock(mu_);
  if (shutdown_) return;
  // The count before this add is the exponent: with a 5 ms base the first add waits 5 ms and the
  // fourth 40 ms. Doubling stops at maxDelay_, so a large count can't overflow d.
  int n = failures_[key]++;
  util::Duration d = baseDelay_;
  for (int i = 0; i < n && d < maxDelay_; ++i) d *= 2;
  d = std::min(d, maxDelay_);
  waiting_.emplace(std::chrono::steady_clock::now() + d, key);
  cv_.NotifyAll();
}

void WorkQueue::Forget(const std::string& key) {
  util::MutexLock lock(mu_);
  failures_.erase(key);
}

int WorkQueue::NumRequeues(const std::string& key) {
  util::MutexLock lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

void WorkQueue::promoteLocked(std::chrono::steady_clock::time_point now) {
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    std::string key = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    addLocked(key);
  }
}

std::optional<std::string> WorkQueue::Get() {
  util::MutexLock lock(mu_);
  while (true) {
    promoteLocked(std::chrono::steady_clock::now());
    if (!queue_.empty()) break;
    // Tested after the queue, so keys already queued at shutdown are still handed out before
    // nullopt.
    if (shutdown_) return std::nullopt;
    if (waiting_.empty()) {
      cv_.Wait(lock);
    } else {
      auto until = waiting_.begin()->first;
      cv_.WaitUntil(lock, until, [&]() REQUIRES(mu_) { return shutdown_ || !queue_.empty(); });
    }
  }
  std::string key = queue_.front();
  queue_.pop_front();
  processing_.insert(key);
  // Cleared at hand-out, so that an Add during processing marks the key afresh and Done finds it.
  dirty_.erase(key);
  return key;
}

void WorkQueue::Done(const std::string& key) {
  util::MutexLock lock(mu_);
  processing_.erase(key);
  if (dirty_.contains(key)) {
    queue_.push_back(key);
    cv_.NotifyAll();
  }
}

void WorkQueue::ShutDown() {
  util::MutexLock lock(mu_);
  shutdown_ = true;
  waiting_.clear();
  cv_.NotifyAll();
}

bool WorkQueue::ShuttingDown() {
  util::MutexLock lock(mu_);
  return shutdown_;
}

size_t WorkQueue::Len() {
  util::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace kelvane::apiserver
