// The turn of each request of the local API server: requests wait here
// until a handler thread is theirs, and at most `perRoute` of one route run
// at once, so a route whose handlers wait on a slow program holds its own
// requests back and leaves the other threads to the other routes. The next
// to run is taken from the connections in turn (one connection's many h2
// streams do not hold the others back); within a connection, in order. A
// request that waits past its deadline is refused instead of run, and one
// whose client reset it or went away is taken out (Cancel). No Asio here:
// the server hands each request's start and refusal in as functions.
//
//   RequestQueue q({.slots = 32, .perRoute = 8});
//   const auto t = q.NewTicket();
//   q.Add(t, connID, "GET /agent/status", deadline,
//         [] { return lane.Post(job); },                // its turn (job ends with q.Done(route))
//         [](RequestQueue::Refusal why) { ... },        // refused before it ran
//         [](bool served) { ... });                     // marks its connection (optional)
//   q.Cancel(t, RequestQueue::Refusal::Cancelled);      // the client went: false once it started
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/mutex.h"

namespace kelvane::agent::api {

class RequestQueue {
 public:
  using Ticket = uint64_t;  // 0: none
  using Clock = std::chrono::steady_clock;
  // Why a request left the queue without running.
  enum class Refusal {
    Shed,       // its connection was closed to make room for a new one
    Expired,    // its deadline passed while it waited
    Cancelled,  // its client reset it or went away
    Unstarted,  // its turn came and it could not be handed on (no handler thread)
  };
  // Called without the queue's lock once the request has its slot: hands the
  // work on (posts it to a lane). False when it could not: the slot is
  // freed and the request refused (Unstarted).
  using Start = std::move_only_function<bool()>;
  // Called without the lock.
  using Refuse = std::move_only_function<void(Refusal)>;
  // Called under the queue's lock in the step that takes the request off
  // the queue (true: its connection is being served from then on, so no
  // Cancel finds it waiting while its connection is not marked yet), and
  // again (false) when its start then fails, before its refusal. It may
  // only mark the connection: no call into the queue, no lock held while
  // calling into it; the lock it takes is a MarkLock's.
  using Mark = std::move_only_function<void(bool served)>;

  struct Options {
    size_t slots = 1;     // requests running at once at most
    size_t perRoute = 1;  // of them, of one route
    // Told (without the lock) of each request that has to wait: its route,
    // and whether `perRoute` of it run (else every slot is taken).
    std::function<void(std::string_view route, bool routeFull)> onWait;
  };
  struct Stats {
    uint64_t queued = 0;      // waiting now
    uint64_t running = 0;     // running now
    uint64_t slotWaits = 0;   // requests that found `slots` running and waited
    uint64_t routeWaits = 0;  // requests that found `perRoute` of their route running and waited
    uint64_t shed = 0;
    uint64_t expired = 0;
    uint64_t cancelled = 0;
    uint64_t unstarted = 0;
  };

  explicit RequestQueue(Options o);

  // A ticket for Add; Cancel of a ticket not (or no longer) queued is false.
  Ticket NewTicket();
  // Queues a request of connection `conn` and route `route`: `start` is
  // called when its turn comes (at once when there is room), unless the
  // deadline has passed by then: `refuse` is then called with Expired. Once
  // stopped, all three are dropped uncalled.
  void Add(Ticket t, uint64_t conn, std::string route, Clock::time_point deadline, Start start, Refuse refuse,
           Mark mark = {});
  // Takes a waiting request out and calls its `refuse` with `why`; false
  // when it is not waiting (it has started, or was refused already).
  bool Cancel(Ticket t, Refusal why);
  // A started request of `route` has ended: the next ones start.
  void Done(const std::string& route);
  // Drops every waiting request (neither of its functions called) and
  // starts none from now on; returns once no `start` runs.
  void Stop();
  Stats GetStats() const;

 private:
  friend struct MarkLock;
  struct Entry {
    Ticket ticket = 0;
    std::string route;
    Clock::time_point deadline;
    Start start;
    Refuse refuse;
    Mark mark;
  };
  struct Refused {
    Refuse refuse;
    Refusal why;
  };
  // Takes what has room out (its slot taken, its connection marked,
  // `starting_` counted), refuses what expired; the caller starts and refuses them once the lock is
  // released (Run).
  void Dispatch(std::vector<Entry>& starts, std::vector<Refused>& refused) REQUIRES(mu_);
  // Starts and refuses what Dispatch took out, without the lock; a start
  // that fails frees its slot and unmarks its connection, its request is
  // refused and the next ones are taken, until none is left.
  void Run(std::vector<Entry>& starts, std::vector<Refused>& refused) EXCLUDES(mu_);
  // The next entry that may run, taken from the connections in turn.
  bool TakeNext(Entry& out, std::vector<Refused>& refused) REQUIRES(mu_);
  void Count(Refusal why) REQUIRES(mu_);
  // Frees a started request's slot.
  void Release(const std::string& route) REQUIRES(mu_);

  Options opts_;
  mutable util::Mutex mu_;
  std::atomic<Ticket> nextTicket_{1};
  bool stopped_ GUARDED_BY(mu_) = false;
  // Waiting requests by connection, each connection's in order.
  std::map<uint64_t, std::deque<Entry>> byConn_ GUARDED_BY(mu_);
  // The connection of each waiting ticket.
  std::map<Ticket, uint64_t> connOf_ GUARDED_BY(mu_);
  // The connection served last: the next turn goes to the one after it.
  uint64_t lastConn_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> runningByRoute_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  // Starts taken out and not yet made (Stop waits for none).
  size_t starting_ GUARDED_BY(mu_) = 0;
  util::CondVar started_;
  Stats stats_ GUARDED_BY(mu_);
};

// The lock a Mark takes (its connection's uses), held under the queue's:
// the holder of the uses derives from it, so the order is checked.
struct MarkLock {
  util::Mutex useMu ACQUIRED_AFTER(RequestQueue::mu_);
};

}  // namespace kelvane::agent::api
