// The run statistics of one check instance.
//
//   auto s = check::NewStats(*chk);                   // one per check ID
//   s->Add(elapsed, runErr, warnings, senderStats);   // after every run
//   std::string json = s->JSON();                     // the published form
//
// A Stats record guards itself: Add and every reader take its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/check/sender_stats.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::collector::check {

inline constexpr size_t kExecutionTimesSize = 32;

class Stats {
 public:
  std::string CheckName;
  std::string CheckVersion;
  std::string CheckConfigSource;
  ID CheckID;
  uint64_t TotalRuns = 0;
  uint64_t TotalErrors = 0;
  uint64_t TotalWarnings = 0;
  int64_t MetricSamples = 0;
  int64_t Events = 0;
  int64_t ServiceChecks = 0;
  uint64_t TotalMetricSamples = 0;
  uint64_t TotalEvents = 0;
  uint64_t TotalServiceChecks = 0;
  std::map<std::string, int64_t> EventPlatformEvents;
  std::map<std::string, int64_t> TotalEventPlatformEvents;
  std::array<int64_t, kExecutionTimesSize> ExecutionTimes{};
  int64_t AverageExecutionTime = 0;
  int64_t LastExecutionTime = 0;
  int64_t LastSuccessDate = 0;
  std::string LastError;
  // Null (absent) until the first run.
  std::optional<std::vector<std::string>> LastWarnings;
  int64_t UpdateTimestamp = 0;

  // Records one run (see the package comment).
  void Add(util::Duration runDuration, const util::Error& runErr, const std::vector<util::Error>& warnings,
           const SenderStats& senderStats);

  // A copy of the fields, taken under the record's mutex.
  Stats Snapshot() const;
  // TotalRuns alone, read under the record's mutex (no copy of the rest).
  uint64_t Runs() const;
  // The published JSON object, fields in declaration order.
  std::string JSON() const;
  void WriteJson(util::JsonWriter& w) const;

  bool telemetryEnabled() const { return telemetry_; }

  Stats() = default;
  Stats(const Stats& other);
  Stats& operator=(const Stats& other);

 private:
  friend std::shared_ptr<Stats> NewStats(const Check& check);
  void writeFieldsLocked(util::JsonWriter& w) const;

  mutable std::mutex mu_;
  bool telemetry_ = false;
};

using StatsPtr = std::shared_ptr<Stats>;

// A new record for the check: its ID, name, version and config source,
// with per-check telemetry on when the configuration asks for it.
StatsPtr NewStats(const Check& check);

// The display name of an event-platform event type, or the type itself.
std::string EventPlatformDisplayName(std::string_view eventType);

// Takes the aggregator's published statistics (a JSON object) and returns
// them with the keys of its "EventPlatformEvents" and
// "EventPlatformEventsErrors" maps replaced by their display names: those
// two keys first (empty objects when absent), then every other key
// unchanged. A text that is not a JSON object, or one of the two members
// that is not an object, is an error.
[[nodiscard]] std::expected<std::string, util::Error> TranslateEventPlatformEventTypes(
    std::string_view aggregatorStatsJSON);

}  // namespace kelvane::collector::check
