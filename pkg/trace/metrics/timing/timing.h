// Timing sets: durations measured by many threads under a name, reported
// per window as three internal metrics: name + ".count" (a count),
// name + ".max" and name + ".avg" (gauges), all in whole milliseconds.
// A window without values sends its count and maximum (0) and no average.
//
//   const auto start = std::chrono::steady_clock::now();
//   ... work ...
//   timing::Since("kelvane.spanhub.internal.process_payload_ms", start);   // the process-wide set
//   timing::Stop();                                                        // a last report, at the end
//
// The process-wide set starts its reporting thread ("timing-report", every
// 10 seconds) with its first value.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::trace::timing {

class Set {
 public:
  Set() = default;
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Adds the time since `start`, in whole milliseconds (truncated).
  void Since(std::string_view name, std::chrono::steady_clock::time_point start);
  // Adds a measured duration, in whole milliseconds (truncated).
  void Add(std::string_view name, std::chrono::nanoseconds d);
  // Sends every name's window and starts a new one.
  void Report();
  // Reports every `interval` on a thread of its own until Stop.
  void Autoreport(std::chrono::milliseconds interval);
  // Ends the reporting after a last report; later calls return at once.
  void Stop();

 private:
  struct Counter {
    explicit Counter(std::string n) : name(std::move(n)) {}
    std::string name;
    util::Mutex mu;  // adders and the flush
    double sum GUARDED_BY(mu) = 0;
    double count GUARDED_BY(mu) = 0;
    double max GUARDED_BY(mu) = 0;
  };
  Counter& Get(std::string_view name) EXCLUDES(mu_);

  util::Mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_ GUARDED_BY(mu_);
  util::Mutex runMu_;
  util::CondVar runCv_;
  bool stop_ GUARDED_BY(runMu_) = false;
  bool running_ GUARDED_BY(runMu_) = false;
  std::thread reporter_;
};

// The process-wide set, reporting every 10 seconds from its first value.
Set& Default();
void Since(std::string_view name, std::chrono::steady_clock::time_point start);
void Add(std::string_view name, std::chrono::nanoseconds d);
// The process-wide set's last report; nothing is reported after it.
void Stop();

}  // namespace kelvane::trace::timing
