// Test helper: signals one thread again and again, as a stack dump does to
// every thread, through a handler installed without SA_RESTART, so that
// each of that thread's waiting system calls fails with EINTR.
//
//   util::SignalHammer hammer(listenerThread.native_handle());
//   ASSERT_TRUE(util::Eventually([&] { return hammer.Sent() >= 20; }));
//   hammer.Stop();
//
// One at a time per process: it takes SIGUSR2 for its run and gives back
// the handler it found. Its target is the calling thread or one that has
// ended before the hammer does: a signal still on its way to a thread
// would meet the handler given back.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pkg/util/thread.h"

namespace kelvane::util {

class SignalHammer {
 public:
  explicit SignalHammer(pthread_t target, std::chrono::microseconds every = std::chrono::milliseconds(2))
      : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted call fails with EINTR
    ::sigaction(SIGUSR2, &sa, &old_);
    thread_ = StartThread("signal-hammer", [this, every] {
      while (!stop_.load()) {
        if (::pthread_kill(target_, SIGUSR2) == 0) sent_++;
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~SignalHammer() {
    Stop();
    ::sigaction(SIGUSR2, &old_, nullptr);
  }
  SignalHammer(const SignalHammer&) = delete;
  SignalHammer& operator=(const SignalHammer&) = delete;

  // Sends no more; returns once the last one has been sent.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int64_t Sent() const { return sent_.load(); }

 private:
  const pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

}  // namespace kelvane::util
