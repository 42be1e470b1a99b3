/*
 * Sends accept4 calls through one atomic function pointer, the system's at first, which a test may
 * swap for its own.
 */
#include "pkg/util/asio/cloexec.h"

#include <atomic>

#include "pkg/util/asio/cloexec_internal.h"

namespace kelvane::asioutil {
namespace {

std::atomic<Accept4Fn> accept4Fn{::accept4};

}  // namespace

namespace detail {

int Accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  // Relaxed order covers the pointer alone, not other data a replacement reads.
  return accept4Fn.load(std::memory_order_relaxed)(fd, addr, len, flags);
}

}  // namespace detail

void SetAccept4ForTest(Accept4Fn fn) { accept4Fn.store(fn != nullptr ? fn : ::accept4, std::memory_order_relaxed); }

}  // namespace kelvane::asioutil
