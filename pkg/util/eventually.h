// For tests: poll a condition until it holds or a deadline passes, instead
// of sleeping for a fixed time.
//
//   ASSERT_TRUE(util::Eventually([&] { return ch.WaitingSenders() == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace kelvane::util {

template <class Pred>
bool Eventually(Pred&& pred, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(50);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

}  // namespace kelvane::util
