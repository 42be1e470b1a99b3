// Waiting for a group of tasks to finish.
//
//   util::WaitGroup wg;
//   wg.Add(2);
//   ... each task calls wg.Done() when it ends ...
//   wg.Wait();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelvane::util {

class WaitGroup {
 public:
  // Adds `n` (may be negative) to the count. A count that would drop below
  // zero stops at zero (and releases the waiters) instead of failing.
  void Add(int64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // Like Wait, for at most `timeout`; false when the count is still above zero.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace kelvane::util
