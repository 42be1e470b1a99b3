// The open connections of one server, and the rule that makes room for a new
// one at the server's limit: the connection that has waited longest for a
// complete request (still in its TLS handshake, trickling its head or body,
// or idle between keep-alive requests) is closed; one whose request is being
// served is never closed for room. When every connection is being served the
// new one is refused.
//
//   asioutil::ConnLimiter limiter(64);
//   auto id = limiter.Admit([weak, strand] { asio::post(strand, [weak] { ... close it ... }); });
//   if (!id) { socket.close(); return; }            // all 64 busy: refused
//   ... read the request ...  limiter.Busy(id);
//   ... answer ...            limiter.Waiting(id);   // keep-alive: waits for the next request
//   limiter.Remove(id);                             // at the connection's end
//
// The closer given to Admit is called at most once, without the limiter's
// lock held, on the thread that admits the connection that makes room: it
// must only hand the close to the connection's own strand (or thread), never
// touch the socket itself. No Asio here: any server can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

class ConnLimiter {
 public:
  using Id = uint64_t;  // 0: refused
  struct Stats {
    uint64_t admitted = 0;
    uint64_t evicted = 0;  // closed to make room for a new one
    uint64_t refused = 0;  // new ones closed: every connection was busy
  };

  explicit ConnLimiter(size_t max) : max_(max == 0 ? 1 : max) {}

  // Admits a new connection, waiting for its request; at the limit the
  // longest-waiting one is closed first (its closer called). 0 when refused.
  [[nodiscard]] Id Admit(std::function<void()> close);
  // Its request is complete and being served: never closed for room.
  void Busy(Id id);
  // It waits for a (next) request again, from now.
  void Waiting(Id id);
  // Its end (also after it was closed for room: then nothing happens).
  void Remove(Id id);
  // Calls every closer (a server's stop); the table is empty afterwards.
  void CloseAll();

  size_t Open() const;
  // Those of them waiting for a whole request.
  size_t WaitingNow() const;
  size_t Max() const { return max_; }
  Stats GetStats() const;

 private:
  struct Entry {
    bool waiting = true;
    uint64_t since = 0;  // order of the last change to waiting
    std::function<void()> close;
  };

  const size_t max_;
  mutable util::Mutex mu_;
  Id nextId_ GUARDED_BY(mu_) = 1;
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::map<Id, Entry> conns_ GUARDED_BY(mu_);
  // The waiting ones by (since, id): the first is the longest-waiting.
  std::set<std::pair<uint64_t, Id>> waiting_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace kelvane::asioutil
