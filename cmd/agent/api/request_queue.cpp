/*
 * Picks which waiting request runs next and counts what is running, in total and by route. Add and
 * Done change those counts under mu_ and let Dispatch take what now fits; Run then calls the
 * starts and refusals with the lock released, so they may use the queue themselves. There is no
 * timer or thread here: a passed deadline is noticed only when an Add, a Done or a failed start
 * leads to a dispatch. Each slot taken has to be given back once, by Done or, after a failed
 * start, by Run.
 */
#include "cmd/agent/api/request_queue.h"

#include <optional>
#include <utility>

namespace kelvane::agent::api {

RequestQueue::RequestQueue(Options o) : opts_(std::move(o)) {
  // With zero slots Dispatch's loop would never be entered, so requests would neither start nor
  // expire.
  if (opts_.slots == 0) opts_.slots = 1;
  if (opts_.perRoute == 0) opts_.perRoute = 1;
}

// Counts from 1, so 0 stays free to mean no ticket.
RequestQueue::Ticket RequestQueue::NewTicket() { return nextTicket_.fetch_add(1); }

void RequestQueue::Add(Ticket t, uint64_t conn, std::string route, Clock::time_point deadline, Start start,
                       Refuse refuse, Mark mark) {
  std::vector<Entry> starts;
  std::vector<Refused> refused;
  std::optional<bool> waits;  // set: it waits, and whether for its route
  std::string waitRoute;
  {
    util::MutexLock l(mu_);
    if (stopped_) return;
    auto it = runningByRoute_.find(route);
    // The slots are checked first: with slots = 1, perRoute = 1 and one of the same route running,
    // the wait counts as a slot wait.
    if (running_ >= opts_.slots) {
      stats_.slotWaits++;
      waits = false;
    } else if (it != runningByRoute_.end() && it->second >= opts_.perRoute) {
      stats_.routeWaits++;
      waits = true;
    }
    // Copied now because the next line moves `route` into the entry.
    if (waits && opts_.onWait) waitRoute = route;
    byConn_[conn].push_back(Entry{t, std::move(route), deadline, std::move(start), std::move(refuse), std::move(mark)});
    connOf_.emplace(t, conn);
    Dispatch(starts, refused);
  }
  Run(starts, refused);
  if (waits && opts_.onWait) opts_.onWait(waitRoute, *waits);
}

bool RequestQueue::Cancel(Ticket t, Refusal why) {
  Refuse refuse;
  {
    util::MutexLock l(mu_);
    auto c = connOf_.find(t);
    if (c == connOf_.end()) return false;
    auto q = byConn_.find(c->second);
    connOf_.erase(c);
    if (q == byConn_.end()) return false;
    // connOf_ only names the connection, so its deque is searched for the ticket.
    for (auto it = q->second.begin(); it != q->second.end(); ++it) {
      if (it->ticket != t) continue;
      refuse = std::move(it->refuse);
      q->second.erase(it);
      break;
    }
    if (q->second.empty()) byConn_.erase(q);
    if (!refuse) return false;
    Count(why);
  }
  refuse(why);
  return true;
}

// Call it once for each start that returned true, with the route given to Add; a failed start's
// slot is already released.
void RequestQueue::Done(const std::string& route) {
  std::vector<Entry> starts;
  std::vector<Refused> refused;
  {
    util::MutexLock l(mu_);
    Release(route);
    // After a stop the slot is still freed, so the running count stays right.
    if (stopped_) return;
    Dispatch(starts, refused);
  }
  Run(starts, refused);
}

void RequestQueue::Release(const std::string& route) {
  if (running_ > 0) running_--;
  if (auto it = runningByRoute_.find(route); it != runningByRoute_.end() && --it->second == 0) {
    runningByRoute_.erase(it);
  }
}

void RequestQueue::Run(std::vector<Entry>& starts, std::vector<Refused>& refused) {
  while (!starts.empty() || !refused.empty()) {
    for (auto& r : refused) r.refuse(r.why);
    refused.clear();
    // Declared before the lock below, so these entries are destroyed after it is released.
    std::vector<Entry> failed;
    for (auto& e : starts) {
      if (!e.start()) failed.push_back(std::move(e));
    }
    const size_t made = starts.size();
    starts.clear();
    util::MutexLock l(mu_);
    // Subtracts this batch before Dispatch adds the next one to the same counter.
    starting_ -= made;
    for (auto& e : failed) {
      Release(e.route);
      if (e.mark) e.mark(false);
      stats_.unstarted++;
      // Once stopped a request is dropped, neither of its functions called.
      if (!stopped_) refused.push_back(Refused{std::move(e.refuse), Refusal::Unstarted});
    }
    // No Done will come for a failed start, so its slot is refilled here. With one slot and a, b,
    // c waiting, a and b failing, the passes end with c running.
    if (!failed.empty() && !stopped_) Dispatch(starts, refused);
    if (starting_ == 0) started_.NotifyAll();
  }
}

void RequestQueue::Stop() {
  std::map<uint64_t, std::deque<Entry>> dropped;
  {
    util::MutexLock l(mu_);
    stopped_ = true;
    dropped.swap(byConn_);
    connOf_.clear();
    // Starts already taken out still run and are waited for, so a start that called Stop would
    // wait for itself forever.
    started_.Wait(l, [this]() REQUIRES(mu_) { return starting_ == 0; });
  }
  // Destroyed without the lock: what they hold may end coroutines.
  dropped.clear();
}

RequestQueue::Stats RequestQueue::GetStats() const {
  util::MutexLock l(mu_);
  Stats s = stats_;
  s.queued = connOf_.size();
  s.running = running_;
  return s;
}

void RequestQueue::Dispatch(std::vector<Entry>& starts, std::vector<Refused>& refused) {
  while (running_ < opts_.slots) {
    Entry e;
    if (!TakeNext(e, refused)) return;
    running_++;
    runningByRoute_[e.route]++;
    starting_++;
    // In the step that takes it: a Cancel that finds it gone finds its
    // connection marked.
    if (e.mark) e.mark(true);
    starts.push_back(std::move(e));
  }
}

bool RequestQueue::TakeNext(Entry& out, std::vector<Refused>& refused) {
  if (byConn_.empty()) return false;
  const auto now = Clock::now();
  // The connections after the last one served, then from the first.
  auto it = byConn_.upper_bound(lastConn_);
  for (size_t visited = 0, n = byConn_.size(); visited < n && !byConn_.empty(); visited++) {
    if (it == byConn_.end()) it = byConn_.begin();
    auto& q = it->second;
    bool taken = false;
    for (auto e = q.begin(); e != q.end();) {
      // Only entries the scan reaches are checked; those behind the one taken keep their place
      // even if expired.
      if (e->deadline <= now) {
        refused.push_back(Refused{std::move(e->refuse), Refusal::Expired});
        Count(Refusal::Expired);
        connOf_.erase(e->ticket);
        e = q.erase(e);
        continue;
      }
      auto r = runningByRoute_.find(e->route);
      // Skipped, not blocking: a later request of another route on this connection may overtake
      // it.
      if (r != runningByRoute_.end() && r->second >= opts_.perRoute) {
        ++e;
        continue;
      }
      out = std::move(*e);
      connOf_.erase(out.ticket);
      q.erase(e);
      taken = true;
      break;
    }
    // Read before the erase below can invalidate `it`.
    const uint64_t conn = it->first;
    it = q.empty() ? byConn_.erase(it) : std::next(it);
    if (taken) {
      lastConn_ = conn;
      return true;
    }
  }
  return false;
}

void RequestQueue::Count(Refusal why) {
  switch (why) {
    case Refusal::Shed:
      stats_.shed++;
      break;
    case Refusal::Expired:
      stats_.expired++;
      break;
    case Refusal::Cancelled:
      stats_.cancelled++;
      break;
    case Refusal::Unstarted:
      stats_.unstarted++;
      break;
  }
}

}  // namespace kelvane::agent::api
