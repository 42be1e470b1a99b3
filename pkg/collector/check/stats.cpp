/*
 * Accumulates the outcome of each check run into a record, mirrors it to telemetry when that is
 * enabled for the check, and writes the record as JSON. NewStats fills in the identity fields and
 * fixes the telemetry flag; Add then updates totals, last-run values and a ring of execution times
 * under the record's mutex. Readers take the same mutex, either to copy the fields or to write
 * them out. The telemetry instruments are shared by all records, and the display names of event
 * types serve both Add and the separate rewrite of aggregator statistics.
 */
#include "pkg/collector/check/stats.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/clock.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::check {

namespace {

// One set of instruments serves all checks; the check_name label tells them apart.
struct Instruments {
  std::shared_ptr<telemetry::Counter> runs;
  std::shared_ptr<telemetry::Counter> warnings;
  std::shared_ptr<telemetry::Counter> metricsSamples;
  std::shared_ptr<telemetry::Counter> events;
  std::shared_ptr<telemetry::Counter> servicesChecks;
  std::shared_ptr<telemetry::Gauge> executionTime;
};

// The local static is built on the first call, and once only even when several threads arrive
// together.
const Instruments& Tlm() {
  static const Instruments i = [] {
    Instruments t;
    // When an instrument cannot be created, a no-op one takes its place, so callers use these
    // pointers without a null check.
    t.runs = telemetry::NewCounter("checks", "runs", {"check_name", "state"}, "Check runs")
                 .value_or(telemetry::NoOpCounter());
    t.warnings = telemetry::NewCounter("checks", "warnings", {"check_name"}, "Check warnings")
                     .value_or(telemetry::NoOpCounter());
    t.metricsSamples = telemetry::NewCounter("checks", "metrics_samples", {"check_name"}, "Metrics count")
                           .value_or(telemetry::NoOpCounter());
    t.events = telemetry::NewCounter("checks", "events", {"check_name"}, "Events count")
                   .value_or(telemetry::NoOpCounter());
    t.servicesChecks = telemetry::NewCounter("checks", "services_checks", {"check_name"}, "Service checks count")
                           .value_or(telemetry::NoOpCounter());
    t.executionTime = telemetry::NewGauge("checks", "execution_time", {"check_name"}, "Check execution time")
                          .value_or(telemetry::NoOpGauge());
    return t;
  }();
  return i;
}

struct DisplayName {
  std::string_view type;
  std::string_view name;
};
constexpr DisplayName kDisplayNames[] = {
    {"dbm-samples", "Database Monitoring Query Samples"},
    {"dbm-metrics", "Database Monitoring Query Metrics"},
    {"dbm-activity", "Database Monitoring Activity Samples"},
    {"network-devices-metadata", "Network Devices Metadata"},
};

int64_t UnixSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count(); }

}  // namespace

std::string EventPlatformDisplayName(std::string_view eventType) {
  // The whole type must match: "dbm-samples" becomes "Database Monitoring Query Samples", while
  // "dbm-other" comes back as it is.
  for (const auto& d : kDisplayNames) {
    if (d.type == eventType) return std::string(d.name);
  }
  return std::string(eventType);
}

StatsPtr NewStats(const Check& check) {
  auto s = std::make_shared<Stats>();
  s->CheckID = check.ID();
  s->CheckName = check.String();
  s->CheckVersion = check.Version();
  s->CheckConfigSource = check.ConfigSource();
  // Decided once per record. Add consults this flag and not the configuration, so a later
  // configuration change does not reach an existing record.
  s->telemetry_ = utils::IsCheckEnabled(config::Global(), s->CheckName);
  if (s->telemetry_) {
    // These are the two state values that Add increments; a new state there needs its line here
    // too.
    Tlm().runs->Initialize({s->CheckName, "fail"});
    Tlm().runs->Initialize({s->CheckName, "ok"});
  }
  return s;
}

// The new record starts with its own fresh mutex, since a std::mutex cannot be copied; the
// assignment then locks the source.
Stats::Stats(const Stats& other) { *this = other; }

Stats& Stats::operator=(const Stats& other) {
  // Must come before the lock: on self-assignment both names mean one std::mutex, and locking it
  // twice in a thread is undefined.
  if (this == &other) return *this;
  // scoped_lock takes both mutexes with deadlock avoidance, so a = b and b = a may run at the same
  // time. A field added to the class must also be added to the list below, or copies and snapshots
  // lose it.
  std::scoped_lock lk(mu_, other.mu_);
  CheckName = other.CheckName;
  CheckVersion = other.CheckVersion;
  CheckConfigSource = other.CheckConfigSource;
  CheckID = other.CheckID;
  TotalRuns = other.TotalRuns;
  TotalErrors = other.TotalErrors;
  TotalWarnings = other.TotalWarnings;
  MetricSamples = other.MetricSamples;
  Events = other.Events;
  ServiceChecks = other.ServiceChecks;
  TotalMetricSamples = other.TotalMetricSamples;
  TotalEvents = other.TotalEvents;
  TotalServiceChecks = other.TotalServiceChecks;
  EventPlatformEvents = other.EventPlatformEvents;
  TotalEventPlatformEvents = other.TotalEventPlatformEvents;
  ExecutionTimes = other.ExecutionTimes;
  AverageExecutionTime = other.AverageExecutionTime;
  LastExecutionTime = other.LastExecutionTime;
  LastSuccessDate = other.LastSuccessDate;
  LastError = other.LastError;
  LastWarnings = other.LastWarnings;
  UpdateTimestamp = other.UpdateTimestamp;
  telemetry_ = other.telemetry_;
  return *this;
}

Stats Stats::Snapshot() const { return Stats(*this); }

uint64_t Stats::Runs() const {
  std::lock_guard lk(mu_);
  return TotalRuns;
}

void Stats::Add(util::Duration runDuration, const util::Error& runErr, const std::vector<util::Error>& warnings,
                const SenderStats& senderStats) {
  std::lock_guard lk(mu_);
  // The count is divided by a million and the fraction dropped: 1,999,999 gives 1 ms.
  const int64_t ms = runDuration.count() / 1'000'000;
  LastExecutionTime = ms;
  // TotalRuns is read before it is incremented, so the first run fills slot 0. With 32 slots the
  // 33rd run computes 32 % 32 = 0 and overwrites the oldest time.
  ExecutionTimes[TotalRuns % kExecutionTimesSize] = ms;
  TotalRuns++;
  if (telemetry_) Tlm().executionTime->Set(static_cast<double>(ms), {CheckName});

  // Until the ring is full only the first TotalRuns slots hold times. n is at least 1 because the
  // increment came first, so the division below cannot be by zero. Times of 10, 20 and 40 ms give
  // 70 / 3 = 23.
  const size_t n = std::min<uint64_t>(TotalRuns, kExecutionTimesSize);
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += ExecutionTimes[i];
  AverageExecutionTime = sum / static_cast<int64_t>(n);

  if (runErr) {
    TotalErrors++;
    if (telemetry_) Tlm().runs->Inc({CheckName, "fail"});
    LastError = runErr.message();
  } else {
    if (telemetry_) Tlm().runs->Inc({CheckName, "ok"});
    // LastError describes the latest run only, whereas LastSuccessDate survives later failures.
    LastError.clear();
    LastSuccessDate = UnixSeconds();
  }

  // Drops the previous run's warnings and leaves a present, empty list, so a run without warnings
  // differs from no run at all.
  LastWarnings.emplace();
  if (!warnings.empty()) {
    if (telemetry_) Tlm().warnings->Add(static_cast<double>(warnings.size()), {CheckName});
    for (const auto& w : warnings) {
      TotalWarnings++;
      LastWarnings->push_back(w.message());
    }
  }
  UpdateTimestamp = UnixSeconds();

  // A count of zero changes nothing here: after runs with 5 and then 0 samples, MetricSamples is
  // still 5 and the total 5. Events and service checks below follow the same rule. The check for a
  // positive count also keeps the cast to unsigned from wrapping.
  if (senderStats.MetricSamples > 0) {
    MetricSamples = senderStats.MetricSamples;
    TotalMetricSamples += static_cast<uint64_t>(senderStats.MetricSamples);
    if (telemetry_) Tlm().metricsSamples->Add(static_cast<double>(senderStats.MetricSamples), {CheckName});
  }
  if (senderStats.Events > 0) {
    Events = senderStats.Events;
    TotalEvents += static_cast<uint64_t>(senderStats.Events);
    if (telemetry_) Tlm().events->Add(static_cast<double>(senderStats.Events), {CheckName});
  }
  if (senderStats.ServiceChecks > 0) {
    ServiceChecks = senderStats.ServiceChecks;
    TotalServiceChecks += static_cast<uint64_t>(senderStats.ServiceChecks);
    if (telemetry_) Tlm().servicesChecks->Add(static_cast<double>(senderStats.ServiceChecks), {CheckName});
  }
  // Unlike the counts above, a zero is stored here. Types that this run did not report keep their
  // earlier entries.
  for (const auto& [type, count] : senderStats.EventPlatformEvents) {
    const std::string name = EventPlatformDisplayName(type);
    TotalEventPlatformEvents[name] += count;
    EventPlatformEvents[name] = count;
  }
}

// The caller must hold mu_. The mutex is not recursive, so nothing in here may call a method that
// locks it, such as Runs or Snapshot.
void Stats::writeFieldsLocked(util::JsonWriter& w) const {
  w.BeginObject();
  w.Field("CheckName", CheckName);
  w.Field("CheckVersion", CheckVersion);
  w.Field("CheckConfigSource", CheckConfigSource);
  w.Field("CheckID", CheckID);
  w.Field("TotalRuns", TotalRuns);
  w.Field("TotalErrors", TotalErrors);
  w.Field("TotalWarnings", TotalWarnings);
  w.Field("MetricSamples", MetricSamples);
  w.Field("Events", Events);
  w.Field("ServiceChecks", ServiceChecks);
  w.Field("TotalMetricSamples", TotalMetricSamples);
  w.Field("TotalEvents", TotalEvents);
  w.Field("TotalServiceChecks", TotalServiceChecks);
  w.Field("EventPlatformEvents", EventPlatformEvents);
  w.Field("TotalEventPlatformEvents", TotalEventPlatformEvents);
  w.Key("ExecutionTimes").BeginArray();
  // Writes all 32 slots, with zeros for those not yet used. The order is that of the slots, which
  // stops being chronological once the ring wraps.
  for (int64_t t : ExecutionTimes) w.Int(t);
  w.EndArray();
  w.Field("AverageExecutionTime", AverageExecutionTime);
  w.Field("LastExecutionTime", LastExecutionTime);
  w.Field("LastSuccessDate", LastSuccessDate);
  w.Field("LastError", LastError);
  w.Field("LastWarnings", LastWarnings);
  w.Field("UpdateTimestamp", UpdateTimestamp);
  w.EndObject();
}

void Stats::WriteJson(util::JsonWriter& w) const {
  std::lock_guard lk(mu_);
  writeFieldsLocked(w);
}

std::string Stats::JSON() const {
  std::string out;
  util::JsonWriter w(out);
  WriteJson(w);
  (void)w.Finish();  // integers and texts in one closed object: nothing can fail
  return out;
}

std::expected<std::string, util::Error> TranslateEventPlatformEventTypes(std::string_view aggregatorStatsJSON) {
  nlohmann::ordered_json in;
  try {
    in = nlohmann::ordered_json::parse(aggregatorStatsJSON);
  } catch (const std::exception& e) {
    // The parser's text is passed as an argument and not as the format, so a percent sign in it
    // does no harm.
    return std::unexpected(util::Errorf("%s", e.what()));
  }
  // Valid JSON such as an array or a number parses without an exception and is turned away here.
  if (!in.is_object()) return std::unexpected(util::Error("aggregator statistics are not a JSON object"));

  // ordered_json keeps insertion order, which is what puts the two translated maps ahead of the
  // remaining keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : {"EventPlatformEvents", "EventPlatformEventsErrors"}) {
    nlohmann::ordered_json translated = nlohmann::ordered_json::object();
    auto it = in.find(key);
    // A null member counts as absent and yields an empty object.
    if (it != in.end() && !it->is_null()) {
      if (!it->is_object()) return std::unexpected(util::Errorf("%s is not a JSON object", key));
      for (auto& [type, value] : it->items()) {
        const std::string name = EventPlatformDisplayName(type);
        if (name != type) {
          log::Debugf("successfully translated event platform event type from '%s' to '%s'", type, name);
        }
        // If two types end up with the same name, the later value replaces the earlier one; values
        // are not added up.
        translated[name] = value;
      }
    }
    out[key] = std::move(translated);
  }
  for (auto& [key, value] : in.items()) {
    if (key == "EventPlatformEvents" || key == "EventPlatformEventsErrors") continue;
    out[key] = value;
  }
  return out.dump();
}

}  // namespace kelvane::collector::check
