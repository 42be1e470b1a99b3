/*
 * Sends the counts gathered by the accept loops to the metrics client, renews the connection lease
 * and derives a default connection bound from the descriptor limit.
 */
#include "pkg/trace/api/listeners.h"

#include <sys/resource.h>

#include <algorithm>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::api {

void ListenerCounts::Flush() {
  const std::pair<const char*, std::atomic<uint32_t>*> counts[] = {
      {"status:accepted", &accepted_}, {"status:timedout", &timedout_}, {"status:errored", &errored_}};
  for (const auto& [tag, n] : counts) {
    // Reading and zeroing in one atomic step means an accept counted meanwhile lands in this flush
    // or the next, never in both or neither.
    if (const uint32_t v = n->exchange(0, std::memory_order_relaxed); v > 0) {
      metrics::Count(name_, static_cast<int64_t>(v), {tag}, 1);
    }
  }
}

void ConnectionLease::Refresh() {
  // Overwrites whatever is left, including a negative value, since Accepted subtracts without
  // checking.
  lease_.exchange(limit_, std::memory_order_relaxed);
  log::Debugf("Refreshed the connection lease: %d conns available", limit_);
}

void ConnectionLease::Flush() {
  const std::pair<const char*, std::atomic<uint32_t>*> counts[] = {{"status:accepted", &accepted_},
                                                                   {"status:rejected", &rejected_},
                                                                   {"status:timedout", &timedout_},
                                                                   {"status:errored", &errored_}};
  for (const auto& [tag, n] : counts) {
    const uint32_t v = n->exchange(0, std::memory_order_relaxed);
    metrics::Count("kelvane.spanhub.receiver.tcp_connections", static_cast<int64_t>(v), {tag}, 1);
  }
}

size_t DefaultMaxConnections() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  // A limit of 1024 gives 512, 100 is raised from 50 to 64, and 65536 is cut from 32768 to 4096.
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 2, 64, 4096);
}

}  // namespace kelvane::trace::api
