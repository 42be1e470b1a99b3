/*
 * Keeps one counter per name and turns what many threads add into a count, a maximum and an
 * average per window. A value goes through Get, which finds or makes the counter under mu_, and is
 * then added under that counter's own lock. Report copies and zeroes the counters, either on the
 * thread that Autoreport starts or a last time from Stop. The free functions do the same on one
 * process-wide set.
 */
#include "pkg/trace/metrics/timing/timing.h"

#include <vector>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::timing {

Set::~Set() { Stop(); }

Set::Counter& Set::Get(std::string_view name) {
  util::MutexLock lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end())
    it = counters_.emplace(std::string(name), std::make_unique<Counter>(std::string(name))).first;
  return *it->second;
}

void Set::Add(std::string_view name, std::chrono::nanoseconds d) {
  const auto ms = static_cast<double>(d.count() / 1'000'000);
  Counter& c = Get(name);
  // mu_ is released again by now. The reference stays good because counters live behind unique_ptr
  // and nothing here erases them from the map.
  util::MutexLock lock(c.mu);
  if (ms > c.max) c.max = ms;
  c.count += 1;
  c.sum += ms;
}

void Set::Since(std::string_view name, std::chrono::steady_clock::time_point start) {
  Add(name, std::chrono::steady_clock::now() - start);
}

void Set::Report() {
  std::vector<Counter*> all;
  {
    util::MutexLock lock(mu_);
    for (auto& [n, c] : counters_) all.push_back(c.get());
  }
  for (Counter* c : all) {
    double sum = 0, count = 0, max = 0;
    {
      util::MutexLock lock(c->mu);
      sum = c->sum;
      count = c->count;
      max = c->max;
      // Reading and zeroing under one lock puts each value in exactly one window. Sending comes
      // after it, so adders don't wait for the metrics client.
      c->sum = c->count = c->max = 0;
    }
    metrics::Count(c->name + ".count", static_cast<int64_t>(count), {}, 1);
    metrics::Gauge(c->name + ".max", max, {}, 1);
    // No values, no average (0/0 is not a figure).
    if (count > 0) metrics::Gauge(c->name + ".avg", sum / count, {}, 1);
  }
}

void Set::Autoreport(std::chrono::milliseconds interval) {
  util::MutexLock lock(runMu_);
  if (running_ || stop_) return;
  running_ = true;
  reporter_ = util::StartThread("timing-report", [this, interval] {
    for (;;) {
      {
        util::MutexLock l(runMu_);
        // True means stop_ is set: the thread ends without a report, as Stop sends the last one
        // itself.
        if (runCv_.WaitFor(l, interval, [&]() REQUIRES(runMu_) { return stop_; })) return;
      }
      Report();
    }
  });
}

void Set::Stop() {
  {
    util::MutexLock lock(runMu_);
    if (stop_) return;
    stop_ = true;
  }
  runCv_.NotifyAll();
  // Joined without holding runMu_, since the thread needs that lock to see stop_. reporter_ can't
  // change any more: Autoreport returns early once stop_ is set.
  if (reporter_.joinable()) reporter_.join();
  Report();
}

namespace {
std::atomic<bool> gStarted{false};
}  // namespace

Set& Default() {
  static Set* s = new Set();  // lives to the end: threads may time work while the process ends
  return *s;
}

void Add(std::string_view name, std::chrono::nanoseconds d) {
  Set& s = Default();
  // exchange answers false to one caller, so a single thread gets to start the reports.
  if (!gStarted.exchange(true, std::memory_order_acq_rel)) s.Autoreport(std::chrono::seconds(10));
  s.Add(name, d);
}

void Since(std::string_view name, std::chrono::steady_clock::time_point start) {
  Add(name, std::chrono::steady_clock::now() - start);
}

void Stop() { Default().Stop(); }

}  // namespace kelvane::trace::timing
