// The open connections of one server, and the rule that makes room for a new
// one at the server's limit: the connection that has waited longest for a
// complete request (still in its TLS handshake, trickling its head or body,
// or idle between keep-alive requests) is closed, once it has had its grace;
// one whose request is being served is never closed for room (but see
// Proven below).
//
// The grace protects a client that has not yet sent its first request: it
// runs from the admission until the grace is over or a request of the
// connection is whole, whichever comes first. A connection answered and idle
// (however soon its next request comes), and one whose request is whole and
// waits for its turn, has had it: each may be closed for room.
//
// A server whose requests may wait for their turn before they are served
// (its handlers all taken) marks them Queued: such a connection is closed
// for room after the waiting ones past their grace (the one queued longest
// first; its closer answers its request with a refusal, never runs it).
// When no connection may make room yet (the only ones that could are new
// ones in their grace) the server waits before it accepts (RoomIn): new
// clients stay in the listen backlog, first come first served, rather than
// each being refused; when every connection is being served Admit admits
// none, and a server that then closes the new one tells Refused. Every
// server's grace is GraceOf its read time.
//
// A server that asks for a token may tell which connections have shown it
// (Proven). Then one that has not makes room even while it is served, after
// the waiting and queued ones (the one served longest first): a client
// without the token, however many requests it keeps in flight, holds no
// place a client with it needs.
//
//   asioutil::ConnLimiter limiter(64, asioutil::GraceOf(readTimeout));
//   auto room = limiter.RoomIn(now);
//   if (room.kind == ConnLimiter::Room::Later) { ... accept after room.wait (at most) ... }
//   auto id = limiter.Admit([weak, strand] { asio::post(strand, [weak] { ... close it ... }); });
//   if (!id) { limiter.Refused(); socket.close(); return; }  // all 64 busy: refused
//   ... read the request ...  limiter.Queued(id);    // optional: waits for a handler
//   ... its handler runs ...  limiter.Busy(id);
//   ... answer ...            limiter.Waiting(id);   // keep-alive: waits for the next request
//   limiter.Remove(id);                             // at the connection's end
//
// The closer given to Admit is called at most once, without the limiter's
// lock held, on the thread that admits the connection that makes room: it
// must only hand the close to the connection's own strand (or thread), never
// touch the socket itself. No Asio here: any server can use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

// The grace of a server's new connections: a tenth of its read time, 100 ms
// to 1 s (a client on the network sends its request within a round trip).
[[nodiscard]] std::chrono::milliseconds GraceOf(std::chrono::milliseconds readTimeout);

class ConnLimiter {
 public:
  using Id = uint64_t;  // 0: refused
  struct Stats {
    uint64_t admitted = 0;
    uint64_t evicted = 0;  // closed to make room for a new one
    uint64_t shed = 0;     // of them, queued ones (their request waited its turn)
    uint64_t refused = 0;  // new ones closed unadmitted (Refused): every connection was busy
  };

  // What a new connection would meet.
  struct Room {
    enum Kind {
      Now,    // a free place, or one makes room: Admit admits it
      Later,  // the ones that could make room are in their grace: the first ends in `wait`
      Full,   // every connection is being served: Admit refuses it
    };
    Kind kind = Now;
    std::chrono::steady_clock::duration wait{};
  };

  // `grace`: a new connection's (GraceOf its server's read time; zero: none).
  // `proof`: its server tells which connections have shown its token.
  enum class Proof { kNone, kToken };
  ConnLimiter(size_t max, std::chrono::milliseconds grace, Proof proof = Proof::kNone)
      : max_(max == 0 ? 1 : max), grace_(grace), proof_(proof) {}

  [[nodiscard]] Room RoomIn(std::chrono::steady_clock::time_point now) const;
  // Admits a new connection, waiting for its request; at the limit one is
  // closed first by the rule above (its closer called). 0 when none may make
  // room now: its server waits (RoomIn) or refuses it (Refused).
  [[nodiscard]] Id Admit(std::function<void()> close);
  // A new connection was closed unadmitted (counted in Stats::refused).
  void Refused();
  // Its request is complete and waits for its turn to be served (its grace
  // is over).
  void Queued(Id id);
  // Its request is complete and being served: never closed for room.
  void Busy(Id id);
  // It waits for a (next) request again, from now.
  void Waiting(Id id);
  // A request of it carried the server's token (with Proof::kToken): from
  // now on it is never closed for room while served.
  void Proven(Id id);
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
  enum class State { Waiting, Queued, Busy };
  struct Entry {
    State state = State::Waiting;
    uint64_t since = 0;  // order of the last change of state
    // Not closed for room before (its admission's grace), unless it has
    // asked (below).
    std::chrono::steady_clock::time_point graceEnd;
    std::function<void()> close;
    // A request of it was whole: its grace is over.
    bool asked = false;
    bool proven = false;
  };
  // Moves it to `to` (from now on, also when it already was there).
  void Set(Id id, Entry& e, State to) REQUIRES(mu_);
  // The set of the connections in `state` (none for Busy).
  std::set<std::pair<uint64_t, Id>>* SetOf(State state) REQUIRES(mu_);
  // The connection that makes room, or 0.
  Id Victim(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  // The first waiting one past its grace, or 0.
  Id FirstWaitingPastGrace(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  const size_t max_;
  const std::chrono::milliseconds grace_;
  const Proof proof_;
  mutable util::Mutex mu_;
  Id nextId_ GUARDED_BY(mu_) = 1;
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::map<Id, Entry> conns_ GUARDED_BY(mu_);
  // The waiting ones by (since, id): the first is the longest-waiting.
  std::set<std::pair<uint64_t, Id>> waiting_ GUARDED_BY(mu_);
  // The queued ones, in the same order.
  std::set<std::pair<uint64_t, Id>> queued_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace kelvane::asioutil
