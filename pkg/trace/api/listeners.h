// The counters of the receiver's listeners: a measured listener counts the
// connections it accepted and the accepts that failed; a connection lease
// admits at most `limit` new connections per lease period
// (`apm_config.connection_limit`) and counts those it turned away. The
// receiver's accept loops call them; its loop flushes them every 10 seconds
// and refreshes the lease every 30.
//
//   ListenerCounts tcp("tcp_connections");
//   tcp.Accepted();
//   tcp.Flush();            // "kelvane.spanhub.receiver.tcp_connections" with "status:accepted", when not 0
//
//   ConnectionLease lease(10);
//   if (!lease.Available()) { lease.Rejected(); /* accept again later */ }
//   lease.Accepted();       // one connection of the lease used
//   lease.Refresh();        // every 30 s: the whole limit again
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane::trace::api {

// The counts of a listener without a connection limit (TCP, Unix socket,
// pipe), sent under "kelvane.spanhub.receiver." + suffix.
class ListenerCounts {
 public:
  explicit ListenerCounts(const std::string& suffix) : name_("kelvane.spanhub.receiver." + suffix) {}
  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void TimedOut() { timedout_.fetch_add(1, std::memory_order_relaxed); }
  void Errored() { errored_.fetch_add(1, std::memory_order_relaxed); }
  // Sends the counts gathered since the last flush that are not 0.
  void Flush();
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<uint32_t> accepted_{0}, timedout_{0}, errored_{0};
};

// The connection lease of a TCP listener with a connection limit.
class ConnectionLease {
 public:
  explicit ConnectionLease(int32_t limit) : limit_(limit), lease_(limit) {}
  // Whether a connection may still be accepted in this period.
  bool Available() const { return lease_.load(std::memory_order_relaxed) > 0; }
  // An accept turned away because the lease is used up.
  void Rejected() { rejected_.fetch_add(1, std::memory_order_relaxed); }
  // A connection accepted: one less in this period.
  void Accepted() {
    lease_.fetch_sub(1, std::memory_order_relaxed);
    accepted_.fetch_add(1, std::memory_order_relaxed);
  }
  void TimedOut() { timedout_.fetch_add(1, std::memory_order_relaxed); }
  void Errored() { errored_.fetch_add(1, std::memory_order_relaxed); }
  // The whole limit again (not added to what is left).
  void Refresh();
  // Sends the four counts gathered since the last flush, zeros included,
  // as "kelvane.spanhub.receiver.tcp_connections".
  void Flush();
  int32_t Left() const { return lease_.load(std::memory_order_relaxed); }

 private:
  const int32_t limit_;
  std::atomic<int32_t> lease_;
  std::atomic<uint32_t> accepted_{0}, rejected_{0}, timedout_{0}, errored_{0};
};

// The open-connection bound of the receiver when none is configured: half
// the process's file descriptor limit, between 64 and 4096.
size_t DefaultMaxConnections();

}  // namespace kelvane::trace::api
