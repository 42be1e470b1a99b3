// Test helpers: threads parked in a function that a stack dump must name.
//
//   stackdump::testutil::ParkedThreads parked("dump-parked", 3);  // all waiting when it returns
//   EXPECT_NE(stackdump::AllThreads().find("ParkedForStackTest"), std::string::npos);
//
// A test binary keeps no symbol table (.symtab): the dump names its
// functions only from the dynamic symbols, where ENABLE_EXPORTS on its CMake
// target puts them.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"

namespace kelvane::stackdump::testutil {

struct Parking {
  util::Mutex mu;
  util::CondVar cv;
  bool released GUARDED_BY(mu) = false;
  std::atomic<int> parked{0};
};

// Waits until released; its frame stays on the stack meanwhile.
[[gnu::noinline]] inline void ParkedForStackTest(Parking& p) {
  util::MutexLock lock(p.mu);
  p.parked++;
  p.cv.Wait(lock, [&]() REQUIRES(p.mu) { return p.released; });
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

// `n` threads named `name` parked in ParkedForStackTest until destroyed;
// with `blockSignals` each blocks every signal first.
class ParkedThreads {
 public:
  ParkedThreads(const std::string& name, int n, bool blockSignals = false) {
    for (int i = 0; i < n; i++) {
      threads_.push_back(util::StartThread(name, [this, blockSignals] {
        if (blockSignals) {
          sigset_t all;
          sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        ParkedForStackTest(park_);
      }));
    }
    EXPECT_TRUE(util::Eventually([&] { return park_.parked == n; }));
  }
  ~ParkedThreads() {
    {
      util::MutexLock lock(park_.mu);
      park_.released = true;
    }
    park_.cv.NotifyAll();
    for (auto& t : threads_) t.join();
  }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

 private:
  Parking park_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::stackdump::testutil
