// The open connections of one server, and the rule that makes room for a new
// one at the server's limit. A connection is waiting (for a complete
// request: in its TLS handshake, trickling its head or body, idle between
// keep-alive requests), queued (its whole request waits for its turn:
// Queued) or served (Busy). A new one has a grace, from its admission until
// it is over or a request of it is whole, whichever comes first: a client
// that has not yet sent its first request is not closed for it.
//
// Closed for room, in this order (the first of a kind: the one in that
// state longest):
//   1. one waiting, past its grace;
//   2. one queued (its closer answers its request with a refusal, never
//      runs it);
// and, on a server that asks for a token and tells which connections have
// shown it (Proven), these two kinds count only the ones that have not, and
// after them:
//   3. one served that has not shown the token;
//   4. once every place is a token holder's (none without it left, even in
//      its grace): a token holder waiting past its grace, then one queued.
// Kept:
//   - a new one in its grace (while only such ones could make room, RoomIn
//     says Later: the server waits before it accepts, and new clients stay
//     in the listen backlog, first come first served, rather than each
//     being refused);
//   - one served: on a server that asks for a token, only a token holder's;
//   - a token holder's, while one without the token holds a place: a client
//     without the token, however many requests it keeps in flight, costs a
//     client with it nothing.
// When none may make room, Admit admits none (RoomIn: Full), and a server
// that then closes the new one tells Refused. Every server's grace is
// GraceOf its read time.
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
  // Its request is complete and being served (closed for room only as 3.
  // above says).
  void Busy(Id id);
  // It waits for a (next) request again, from now.
  void Waiting(Id id);
  // A request of it carried the server's token (with Proof::kToken): from
  // now on it is a token holder's (above).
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
  enum class State { Waiting = 0, Queued = 1, Busy = 2 };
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
  // Connections in one state by (since, id): the first is the one there
  // longest.
  using Order = std::set<std::pair<uint64_t, Id>>;
  static constexpr size_t kWaiting = static_cast<size_t>(State::Waiting);
  static constexpr size_t kQueued = static_cast<size_t>(State::Queued);
  static constexpr size_t kBusy = static_cast<size_t>(State::Busy);
  static constexpr size_t kStates = 3;
  // Moves it to `to` (from now on, also when it already was there).
  void Set(Id id, Entry& e, State to) REQUIRES(mu_);
  // The order it is in.
  Order& SetOf(const Entry& e) REQUIRES(mu_);
  // The connection that makes room, or 0.
  Id Victim(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  // The first of `waiting` past its grace, or 0.
  Id FirstPastGrace(const Order& waiting, std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  const size_t max_;
  const std::chrono::milliseconds grace_;
  const Proof proof_;
  mutable util::Mutex mu_;
  Id nextId_ GUARDED_BY(mu_) = 1;
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::map<Id, Entry> conns_ GUARDED_BY(mu_);
  // By whether they have shown the token ([1]: they have), then by state.
  Order sets_[2][kStates] GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace kelvane::asioutil
