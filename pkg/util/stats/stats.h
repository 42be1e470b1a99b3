// Events per second: counts events (the packets of the statsd server) into
// the published integer "pktsec" and hands on the count of each past
// second.
//
//   auto s = stats::NewStats(1000);           // publishes "pktsec"
//   std::thread p([&] { (*s)->Process(); });  // the owner runs both loops
//   std::thread u([&] { (*s)->Update(&target); });
//   (*s)->StatEvent(1);                       // from any thread; never waits
//   (*s)->Stop(); p.join(); u.join();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "pkg/expvar/expvar.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::stats {

// The count of one second and the start of that second.
struct Stat {
  int64_t Val = 0;
  util::Time Ts;
};

class Stats {
 public:
  // Use NewStats.
  Stats(uint32_t size, std::shared_ptr<expvar::Int> valExpvar, util::Clock& clock);
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Adds an event of weight `value`. Never waits: with the queue full the
  // event is dropped (a debug line says so).
  void StatEvent(int64_t value);
  // The counting loop; run it on a task of its own until Stop.
  void Process();
  // Stores each past second's count into `target`; run it on a task of its
  // own until Stop (it also ends while waiting for a count).
  void Update(expvar::Int* target);
  // Ends both loops.
  void Stop();

  // Counts of past seconds, oldest first; at most two wait here.
  util::Chan<Stat> Aggregated{2};

 private:
  const uint32_t size_;
  std::shared_ptr<expvar::Int> valExpvar_;
  util::Time last_;  // written by the Process task only
  util::Chan<util::Signal> stopped_{0};
  util::Chan<int64_t> incoming_;
  util::Clock& clock_;
};

// Publishes "pktsec" in `registry` (the process-wide one by default), so it
// is made once per process: a second one fails with the registry's error
// instead of replacing the first counter. Tests pass their own clock and
// registry.
[[nodiscard]] std::expected<std::unique_ptr<Stats>, util::Error> NewStats(
    uint32_t size, util::Clock& clock = util::RealClock(), expvar::Registry& registry = expvar::Default());

}  // namespace kelvane::stats
