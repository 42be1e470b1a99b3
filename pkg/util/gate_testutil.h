// Test helper: a gate that holds the thread entering it until the test
// opens it, so that a test can line work up behind a call in progress.
//
//   util::TestGate gate;
//   fake.onCall = [&] { gate.Enter(); };   // on the component's thread
//   ASSERT_TRUE(gate.WaitEntered());
//   ...                                    // what must wait behind it
//   gate.Open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvane::util {

class TestGate {
 public:
  // Marks the gate entered, then waits until it is open.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Whether a thread entered within `timeout`.
  [[nodiscard]] bool WaitEntered(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }
  // Lets every thread in the gate, and every later one, through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace kelvane::util
