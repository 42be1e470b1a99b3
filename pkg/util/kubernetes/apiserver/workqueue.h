// A work queue of keys: a key waits once however often it is added, is
// never handed to two workers at once, and a key added again while it is
// being processed is handed out once more after Done. Rate-limited adds
// wait a per-key exponential back-off first (forgotten by Forget).
//
//   WorkQueue q("endpoints");
//   q.Add("shop/web-svc");
//   while (auto key = q.Get()) { process(*key); q.Done(*key); }   // nullopt once shut down
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::apiserver {

class WorkQueue {
 public:
  explicit WorkQueue(std::string name, util::Duration baseDelay = std::chrono::milliseconds(5),
                     util::Duration maxDelay = std::chrono::seconds(1000))
      : name_(std::move(name)), baseDelay_(baseDelay), maxDelay_(maxDelay) {}

  void Add(const std::string& key);
  // After the key's back-off: base * 2^(n-1) for its n-th rate-limited add.
  void AddRateLimited(const std::string& key);
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key);
  // The next key, waiting for one; nullopt once shut down.
  std::optional<std::string> Get();
  void Done(const std::string& key);
  void ShutDown();
  bool ShuttingDown();
  size_t Len();
  const std::string& name() const { return name_; }

 private:
  void addLocked(const std::string& key) REQUIRES(mu_);
  void promoteLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const std::string name_;
  const util::Duration baseDelay_, maxDelay_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::set<std::string> dirty_ GUARDED_BY(mu_);
  std::set<std::string> processing_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::string> waiting_ GUARDED_BY(mu_);
  std::map<std::string, int> failures_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::apiserver
