// The open connections of the receiver, across its I/O loops, and which of
// them are waiting for a request head (a new connection, or a kept-alive
// one between requests) and since when. It bounds how many connections are
// open at once. Before a listener accepts, it takes a slot; when the table
// is full, the connection that has waited longest for its head is closed to
// make room, once it has waited at least the grace time (a new connection
// has that long to send its head). When no connection can go yet, the
// listener waits: new clients stay in the system's backlog, first come
// first served, so that clients that send their requests keep getting in
// while slow or idle ones hold connections. A connection inside a request
// is never taken.
//
//   ConnectionTable table(1024, std::chrono::milliseconds(250));
//   if (auto wait = table.Reserve(now)) { /* full: try again after *wait */ }
//   ... accept ...
//   auto id = table.Add([ex, state] { asio::post(ex, ...close on its loop...); }, now);
//   table.HeadDone(id);           // a complete head was read
//   table.WaitingHead(id, now);   // answered; waiting for the next head
//   table.Remove(id);             // the connection ended
//
// The closer a connection registers must only hand the close to the
// connection's own loop (it is called with no lock held, from any thread),
// so that every operation on a socket stays on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::trace::api {

class ConnectionTable {
 public:
  using Closer = std::function<void()>;
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  // `max` open connections at most (0: no limit); a connection waiting for
  // its head may be closed to make room once it has waited `grace`.
  ConnectionTable(size_t max, Clock::duration grace) : max_(max), grace_(grace) {}

  // Takes a slot for a connection about to be accepted: none is needed
  // (nothing returned) when there is room or when the longest-waiting
  // connection without a head, waiting for `grace` or longer, was closed to
  // make it. Otherwise returns how long to wait before asking again.
  [[nodiscard]] std::optional<Clock::duration> Reserve(Clock::time_point now) EXCLUDES(mu_);
  // Gives back a slot whose accept failed.
  void Release() EXCLUDES(mu_);
  // Registers an accepted connection (in a reserved slot, if any), waiting
  // for its first head from `now`.
  [[nodiscard]] Id Add(Closer close, Clock::time_point now) EXCLUDES(mu_);
  // A complete request head arrived: the connection is busy until its
  // answer is written, and is not taken to make room.
  void HeadDone(Id id) EXCLUDES(mu_);
  // The connection waits for a head again (the next request of a kept-alive
  // connection), from `now`.
  void WaitingHead(Id id, Clock::time_point now) EXCLUDES(mu_);
  // The connection ended. Unknown ids (a connection already taken to make
  // room) are ignored.
  void Remove(Id id) EXCLUDES(mu_);
  // Closes every connection waiting for a head (the server stops); returns
  // how many.
  size_t CloseWaiting() EXCLUDES(mu_);

  // Open connections and reserved slots.
  size_t Size() const EXCLUDES(mu_);

  struct Counts {
    int64_t evicted = 0;  // closed to make room for a new connection
    int64_t waited = 0;   // accepts held back: full, no connection could go yet
  };
  // The counts since the last call, which sets them back to 0.
  Counts TakeCounts() EXCLUDES(mu_);

 private:
  struct Entry {
    Closer close;
    std::optional<Clock::time_point> waitingSince;  // none while busy
  };
  void StopWaitingLocked(Id id, Entry& e) REQUIRES(mu_);

  const size_t max_;
  const Clock::duration grace_;
  mutable util::Mutex mu_;
  Id nextId_ GUARDED_BY(mu_) = 1;
  size_t reserved_ GUARDED_BY(mu_) = 0;
  std::map<Id, Entry> entries_ GUARDED_BY(mu_);
  std::set<std::pair<Clock::time_point, Id>> waiting_ GUARDED_BY(mu_);
  Counts counts_ GUARDED_BY(mu_);
};

// The open-connection bound of the receiver when none is configured: half
// the process's file descriptor limit, between 64 and 4096.
size_t DefaultMaxConnections();

}  // namespace kelvane::trace::api
