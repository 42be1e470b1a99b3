#include "pkg/util/wait.h"

#include <chrono>
#include <thread>

namespace kelvane::util {

void Wait(Duration d) {
  const auto start = std::chrono::steady_clock::now();
  if (d >= std::chrono::microseconds(1)) {
    std::this_thread::sleep_for(d);
    return;
  }
  if (start + d > std::chrono::steady_clock::now()) std::this_thread::yield();
}

}  // namespace kelvane::util
