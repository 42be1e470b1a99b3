// What one check run submitted through its sender: the counts of the
// sender's last completed commit cycle.
//
//   check::SenderStats s = check::NewSenderStats();
//   s.MetricSamples += 3;
//   s.EventPlatformEvents["dbm-samples"] += 1;
//   check::SenderStats copy = s.Copy();   // a map of its own
//
// Header-only so that the aggregator's sender can return it without linking
// the check package.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelvane::collector::check {

struct SenderStats {
  int64_t MetricSamples = 0;
  int64_t Events = 0;
  int64_t ServiceChecks = 0;
  int64_t HistogramBuckets = 0;
  // Event-platform event type -> count.
  std::map<std::string, int64_t> EventPlatformEvents;

  // The same counts with a map of its own holding the same entries.
  SenderStats Copy() const { return *this; }
};

// Zero counts and an empty map.
inline SenderStats NewSenderStats() { return SenderStats{}; }

}  // namespace kelvane::collector::check
