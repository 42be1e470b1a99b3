/*
 * Gathers metric samples, events and service checks and hands them to a serializer in periodic
 * flushes. Producers put records into the channels of AggregatorInputs; one loop thread takes them
 * out and files them in the statsd time sampler, a sampler per sender or the held lists, which mu_
 * guards. Between Start and Stop, statsd workers may also add samples directly under that mutex. A
 * flush, one at a time under flushMutex_, empties these stores and sends each kind of data inline
 * or on a background task. Stop ends the loop first and then runs a last flush within a time
 * limit.
 */
#include "pkg/aggregator/aggregator.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_stats.h"
#include "pkg/aggregator/check_sampler.h"
#include "pkg/aggregator/histogram_config.h"
#include "pkg/aggregator/tagset_telemetry.h"
#include "pkg/aggregator/time_sampler.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/epforwarder/epforwarder.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/context_metrics.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/serializer/split/split.h"
#include "pkg/tagset/tagset.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"
#include "pkg/util/select.h"
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"

namespace kelvane::aggregator {

// ---------------------------------------------------------------------------
// Process-wide statistics: the "aggregator" published map and telemetry.

namespace {

// The published names of the typed statistics, each table in name order
// (the order the published objects list them in).
struct NamedStats {
  std::string_view name;
  Stats AggregatorStats::*field;
};
// The series of a flush from which the memory they held is given back.
constexpr int64_t kReleaseAfterSeries = 20000;

constexpr NamedStats kFlushTimes[] = {
    {"ChecksMetricSampleFlushTime", &AggregatorStats::checksMetricSampleFlushTime},
    {"EventFlushTime", &AggregatorStats::eventFlushTime},
    {"MainFlushTime", &AggregatorStats::mainFlushTime},
    {"MetricSketchFlushTime", &AggregatorStats::metricSketchFlushTime},
    {"ServiceCheckFlushTime", &AggregatorStats::serviceCheckFlushTime},
};
constexpr NamedStats kFlushCounts[] = {
    {"Events", &AggregatorStats::eventsFlushCount},
    {"Series", &AggregatorStats::seriesFlushCount},
    {"ServiceChecks", &AggregatorStats::serviceChecksFlushCount},
    {"Sketches", &AggregatorStats::sketchesFlushCount},
};

// The plain counters are published one by one under their names, so their table needs no order and
// none is checked.
struct NamedCounter {
  std::string_view name;
  expvar::Int AggregatorStats::*field;
};
// A counter that is not listed here is not published by the constructor, reads as 0 in
// CounterForTest and is left alone by ResetAggregatorStatsForTest.
constexpr NamedCounter kCounters[] = {
    {"SeriesFlushed", &AggregatorStats::seriesFlushed},
    {"SeriesFlushErrors", &AggregatorStats::seriesFlushErrors},
    {"ServiceCheckFlushErrors", &AggregatorStats::serviceCheckFlushErrors},
    {"ServiceCheckFlushed", &AggregatorStats::serviceCheckFlushed},
    {"SketchesFlushErrors", &AggregatorStats::sketchesFlushErrors},
    {"SketchesFlushed", &AggregatorStats::sketchesFlushed},
    {"EventsFlushErrors", &AggregatorStats::eventsFlushErrors},
    {"EventsFlushed", &AggregatorStats::eventsFlushed},
    {"NumberOfFlush", &AggregatorStats::numberOfFlush},
    {"ZepstatsdMetricSample", &AggregatorStats::zepstatsdMetricSample},
    {"ChecksMetricSample", &AggregatorStats::checksMetricSample},
    {"ChecksHistogramBucketMetricSample", &AggregatorStats::checksHistogramBucketMetricSample},
    {"ServiceCheck", &AggregatorStats::serviceCheck},
    {"Event", &AggregatorStats::event},
    {"HostnameUpdate", &AggregatorStats::hostnameUpdate},
    {"OrchestratorMetadata", &AggregatorStats::orchestratorMetadata},
    {"OrchestratorMetadataErrors", &AggregatorStats::orchestratorMetadataErrors},
    {"ZepstatsdContexts", &AggregatorStats::zepstatsdContexts},
    {"ZepstatsdContextsDropped", &AggregatorStats::zepstatsdContextsDropped},
    {"EventsDropped", &AggregatorStats::eventsDropped},
    {"ServiceChecksDropped", &AggregatorStats::serviceChecksDropped},
};

// The comparison is strict, so a repeated name fails as well as a misplaced one. "Series" comes
// before "ServiceChecks" because 'i' sorts before 'v' at the fourth letter.
template <size_t N>
constexpr bool InNameOrder(const NamedStats (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}
// Checked at compile time, since StatsTableJSON writes the entries in table order without sorting
// them.
static_assert(InNameOrder(kFlushTimes) && InNameOrder(kFlushCounts));

// A published view of a variable that lives as long as the process (the
// statistics are never destroyed): the map does not own it.
std::shared_ptr<expvar::Var> Unowned(expvar::Var& v) {
  // The deleter does nothing. That is right just for objects that outlive every holder of the
  // pointer, as the leaked statistics object does.
  return std::shared_ptr<expvar::Var>(&v, [](expvar::Var*) {});
}

// Builds one object with a member per table entry. Each entry's JSON() takes that entry's own
// lock, so a concurrent flush may show in one entry and not yet in another.
template <size_t N>
std::string StatsTableJSON(AggregatorStats& st, const NamedStats (&table)[N]) {
  std::string out = "{";
  bool first = true;
  for (const NamedStats& entry : table) {
    if (!first) out += ", ";
    first = false;
    out += util::Quote(entry.name);
    out += ": ";
    out += (st.*entry.field).JSON();
  }
  out += "}";
  return out;
}

// Writes two levels, kind and then key to count, for example {"a": {"b": 3}}. Each level has its
// own flag for the separator, and with no data the result is {}.
std::string MetricTagsJSON(const tagsetTelemetry& tlm) {
  std::string out = "{";
  bool first = true;
  for (const auto& [kind, counts] : tlm.exp()) {
    if (!first) out += ", ";
    first = false;
    out += util::Quote(kind) + ": {";
    bool f2 = true;
    for (const auto& [k, v] : counts) {
      if (!f2) out += ", ";
      f2 = false;
      out += util::Quote(k) + ": " + std::to_string(v);
    }
    out += "}";
  }
  return out + "}";
}

// Returns null for an unknown name. The pointer otherwise stays valid until the process ends,
// because the statistics are not destroyed.
template <size_t N>
Stats* FindStats(const NamedStats (&table)[N], std::string_view name) {
  for (const NamedStats& entry : table) {
    if (entry.name == name) return &(AggregatorStatsOfProcess().*entry.field);
  }
  return nullptr;
}

// Recurrent series.
struct RecurrentSeriesList {
  util::Mutex mu;
  std::vector<std::shared_ptr<metrics::Serie>> series GUARDED_BY(mu);
};

// Allocated on first use and not freed, so threads still running at process exit can go on using
// it.
RecurrentSeriesList& RecurrentSeries() {
  static RecurrentSeriesList* r = new RecurrentSeriesList();
  return *r;
}

// The singleton.
// Never destroyed (only tests replace it): its loop and tasks must not be
// torn down by the exit-time destructors.
util::Mutex g_aggMu;
BufferedAggregatorImpl* g_agg GUARDED_BY(g_aggMu) = nullptr;
// Mirrors g_agg for readers that do not take the mutex. Both are changed together with g_aggMu
// held.
std::atomic<BufferedAggregatorImpl*> g_aggPtr{nullptr};

// Drops the fraction: 1700000015.9 s becomes 1700000015, the form used for the time of series
// points.
int64_t WholeSeconds(util::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Clock ticks here are nanoseconds, so 1500000000 ticks give 1.5.
double FloatSeconds(util::Time t) { return static_cast<double>(t.time_since_epoch().count()) / 1e9; }

}  // namespace

// Writes into a ring: the index moves first and the value goes to the new slot. After kRing calls
// the oldest value is overwritten.
void Stats::Add(int64_t value) {
  util::MutexLock lock(mu_);
  flushIndex_ = (flushIndex_ + 1) % kRing;
  flushes_[flushIndex_] = value;
  lastFlush_ = value;
}

int Stats::FlushIndex() const {
  util::MutexLock lock(mu_);
  return flushIndex_;
}

int64_t Stats::LastFlush() const {
  util::MutexLock lock(mu_);
  return lastFlush_;
}

// Slots are listed in storage order, not by age; FlushIndex tells which one is the newest. The
// lock is held throughout so that list, index and last value belong together.
std::string Stats::JSON() const {
  util::MutexLock lock(mu_);
  std::string out = "{\"Flushes\":[";
  for (int i = 0; i < kRing; ++i) {
    if (i) out += ",";
    out += std::to_string(flushes_[i]);
  }
  out += "],\"FlushIndex\":" + std::to_string(flushIndex_) + ",\"LastFlush\":" + std::to_string(lastFlush_) +
         ",\"Name\":" + util::Quote(name_) + "}";
  return out;
}

void Stats::ResetForTest() {
  util::MutexLock lock(mu_);
  std::fill(std::begin(flushes_), std::end(flushes_), 0);
  // Starting at -1 makes the next Add land in slot 0, as (-1 + 1) % kRing is 0.
  flushIndex_ = -1;
  lastFlush_ = 0;
}

// Publishes the statistics and creates the telemetry. The functions capture this and are evaluated
// when the map is read, which relies on the instance living as long as the process.
AggregatorStats::AggregatorStats() : tagsTlm(newTagsetTelemetry({90, 100})) {
  for (const NamedCounter& c : kCounters) published->Set(c.name, Unowned(this->*c.field));
  published->Set("Flush", std::make_shared<expvar::Func>([this] { return StatsTableJSON(*this, kFlushTimes); }));
  published->Set("FlushCount", std::make_shared<expvar::Func>([this] { return StatsTableJSON(*this, kFlushCounts); }));
  published->Set("EventPlatformEvents", eventPlatformEvents);
  published->Set("EventPlatformEventsErrors", eventPlatformEventsErrors);
  published->Set("MetricTags", std::make_shared<expvar::Func>([this] { return MetricTagsJSON(*tagsTlm); }));
  (void)expvar::Publish("aggregator", published);  // the process's only instance publishes it

  // If a metric cannot be created, a no-op one takes its place, so the code that counts needs no
  // check for a missing metric.
  tlmFlush = telemetry::NewCounterWithOpts("aggregator", "flush", {"data_type", "state"},
                                           "Number of metrics/service checks/events flushed", {})
                 .value_or(telemetry::NoOpCounter());
  tlmProcessed =
      telemetry::NewCounterWithOpts("aggregator", "processed", {"data_type"},
                                    "Amount of metrics/services_checks/events processed by the aggregator", {})
          .value_or(telemetry::NoOpCounter());
  tlmHostnameUpdate = telemetry::NewCounterWithOpts("aggregator", "hostname_update", {}, "Count of hostname update", {})
                          .value_or(telemetry::NoOpCounter());
  tlmZepstatsdContexts = telemetry::NewGaugeWithOpts("aggregator", "zepstatsd_contexts", {},
                                                     "Count the number of zepstatsd contexts in the aggregator", {})
                             .value_or(telemetry::NoOpGauge());
  tlmZepstatsdContextsDropped =
      telemetry::NewCounterWithOpts("aggregator", "zepstatsd_contexts_dropped", {},
                                    "Count of zepstatsd samples dropped because the context limit was reached", {})
          .value_or(telemetry::NoOpCounter());
}

AggregatorStats::~AggregatorStats() = default;

// The instance is built on first use, which also publishes it. Initialisation of a local static is
// thread-safe, so concurrent first callers get the same object.
AggregatorStats& AggregatorStatsOfProcess() {
  static AggregatorStats* s = new AggregatorStats();
  return *s;
}

Stats* FlushTimeStatsForTest(std::string_view name) { return FindStats(kFlushTimes, name); }

Stats* FlushCountStatsForTest(std::string_view name) { return FindStats(kFlushCounts, name); }

// Returns 0 for an unknown name as well, so a misspelt name looks like a counter that has not
// moved.
int64_t CounterForTest(std::string_view name) {
  for (const NamedCounter& c : kCounters) {
    if (c.name == name) return (AggregatorStatsOfProcess().*c.field).Value();
  }
  return 0;
}

int64_t EventPlatformEventCountForTest(const std::string& eventType, bool errors) {
  auto& s = AggregatorStatsOfProcess();
  auto v = (errors ? s.eventPlatformEventsErrors : s.eventPlatformEvents)->Get(eventType);
  // Casting a null pointer gives null again, so an event type without an Int entry counts as 0.
  auto* i = dynamic_cast<expvar::Int*>(v.get());
  return i ? i->Value() : 0;
}

// Clears the rings, the counters and the two event-platform maps. The tag-set statistics and the
// telemetry counters keep their values.
void ResetAggregatorStatsForTest() {
  auto& s = AggregatorStatsOfProcess();
  for (const NamedStats& entry : kFlushTimes) (s.*entry.field).ResetForTest();
  for (const NamedStats& entry : kFlushCounts) (s.*entry.field).ResetForTest();
  for (const NamedCounter& c : kCounters) (s.*c.field).Set(0);
  s.eventPlatformEvents->Init();
  s.eventPlatformEventsErrors->Init();
}

// ---------------------------------------------------------------------------
// Recurrent series.

void AddRecurrentSeries(std::shared_ptr<metrics::Serie> newSerie) {
  if (!newSerie) return;
  auto& r = RecurrentSeries();
  util::MutexLock lock(r.mu);
  r.series.push_back(std::move(newSerie));
}

// Compares pointers, not content, and removes the first match. An equal series in another object
// is not found and gives false.
bool RemoveRecurrentSeries(const std::shared_ptr<metrics::Serie>& serie) {
  auto& r = RecurrentSeries();
  util::MutexLock lock(r.mu);
  auto it = std::find(r.series.begin(), r.series.end(), serie);
  if (it == r.series.end()) return false;
  r.series.erase(it);
  return true;
}

void ResetRecurrentSeriesForTest() {
  auto& r = RecurrentSeries();
  util::MutexLock lock(r.mu);
  r.series.clear();
}

// ---------------------------------------------------------------------------
// Tasks started by flushes and orchestrator items; joined at destruction.

struct BufferedAggregatorImpl::TaskGroup {
  struct Task {
    std::thread t;
    // Shared by the list entry and the thread's closure. The release store pairs with the acquire
    // load in Go, so an entry seen as done has finished its function.
    std::shared_ptr<std::atomic<bool>> done;
  };
  util::Mutex mu;
  std::list<Task> tasks GUARDED_BY(mu);

  // Starts fn on a thread of its own, after moving finished threads out of the list so that the
  // list does not grow with every flush.
  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    {
      util::MutexLock lock(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          // The iterator is advanced before its node moves. Advancing it afterwards would walk on
          // in the other list.
          finished.splice(finished.end(), tasks, it++);
        } else {
          ++it;
        }
      }
      // The thread is started and listed under the same lock, so JoinAll cannot miss one that is
      // already running.
      tasks.push_back(Task{util::StartThread("aggregator-task",
                                             [fn = std::move(fn), done] {
                                               fn();
                                               done->store(true, std::memory_order_release);
                                             }),
                           done});
    }
    // Joined without the lock. These threads have run their function and have next to nothing left
    // to do, so the wait is short.
    for (auto& t : finished) t.t.join();
  }

  // Swaps the list out and joins without the lock, so a task being joined can still call Go. The
  // loop repeats until a pass finds nothing, which catches tasks started meanwhile.
  void JoinAll() {
    for (;;) {
      std::list<Task> all;
      {
        util::MutexLock lock(mu);
        all.swap(tasks);
      }
      if (all.empty()) return;
      for (auto& t : all) t.t.join();
    }
  }
};

// ---------------------------------------------------------------------------
// Inputs.

AggregatorInputs::AggregatorInputs(size_t capacity, util::Clock* c)
    : bufferedMetricIn(capacity),
      bufferedMetricInWithTs(capacity),
      bufferedServiceCheckIn(capacity),
      bufferedEventIn(capacity),
      metricIn(capacity),
      eventIn(capacity),
      serviceCheckIn(capacity),
      checkMetricIn(capacity),
      checkHistogramBucketIn(capacity),
      orchestratorMetadataIn(capacity),
      eventPlatformIn(capacity),
      clock(c) {}

// ---------------------------------------------------------------------------
// Creation.

BufferedAggregatorImpl::BufferedAggregatorImpl(AggregatorOptions opts)
    : stats_(AggregatorStatsOfProcess()),
      flushInterval_(opts.flushInterval),
      serializer_(opts.serializer),
      eventPlatformForwarder_(opts.eventPlatformForwarder),
      hostname_(std::move(opts.hostname)),
      agentTags_(std::move(opts.agentTags)),
      payloadDrops_(std::move(opts.payloadDrops)),
      cfg_(opts.cfg ? opts.cfg : &config::Global()),
      clock_(opts.clock ? opts.clock : &util::RealClock()),
      tasks_(std::make_unique<TaskGroup>()) {
  int64_t bufferSize = cfg_->GetInt("aggregator_buffer_size");
  // A negative setting would turn into a huge capacity in the cast to size_t, so it counts as 0.
  if (bufferSize < 0) bufferSize = 0;
  inputs_ = std::make_shared<AggregatorInputs>(static_cast<size_t>(bufferSize), clock_);

  // The name is copied at construction; a later SetAgentName does not reach this aggregator. If
  // both settings below are on, the second assignment wins.
  agentName_ = AgentName();
  if (cfg_->GetBool("iot_host")) agentName_ = "iot_agent";
  if (cfg_->GetBool("heroku_dyno")) agentName_ = "heroku_agent";

  metricSamplePool_ = metrics::NewMetricSamplePool(kMetricSamplePoolBatchSize, cfg_->GetBool("telemetry.enabled"));
  InitHistogramConfig(*cfg_);
  statsdSampler_ = std::make_unique<TimeSampler>(kBucketSize, cfg_);
  // Captures the process-wide statistics rather than this, so the sink does not depend on the
  // aggregator's lifetime.
  statsdSampler_->SetContextCountSink([&st = stats_](int64_t n) {
    st.tlmZepstatsdContexts->Set(static_cast<double>(n));
    st.zepstatsdContexts.Set(n);
  });
  statsdSampler_->SetContextDropSink([&st = stats_](int64_t n) {
    st.tlmZepstatsdContextsDropped->Add(static_cast<double>(n));
    st.zepstatsdContextsDropped.Add(n);
  });
  tlmContainerTagsEnabled_ = cfg_->GetBool("basic_telemetry_add_container_tags");
  if (!payloadDrops_) payloadDrops_ = [] { return split::GetPayloadDrops(); };
  health_ = health::RegisterLiveness("aggregator");
  // Resolved once here, because AddStatsdSamples runs on the worker threads for each batch and
  // would otherwise look up the label again.
  processedZepstatsd_ = stats_.tlmProcessed->WithValues({"zepstatsd_metrics"});
}

// Shuts down in dependency order: no more direct samples, then the loop, then the waiting senders,
// then the tasks. The tasks capture this, so they must be joined before the members go away.
BufferedAggregatorImpl::~BufferedAggregatorImpl() {
  {
    util::MutexLock lock(mu_);
    takesStatsdDirectly_ = false;
  }
  if (loop_.joinable()) {
    // The exchange sends one stop signal at most: if Stop has already set the flag, no second one
    // is queued.
    if (!stopped_.exchange(true)) stopChan_.Send(util::Signal{});
    loop_.join();
  }
  inputs_->stopped.Close();
  tasks_->JoinAll();
  // Only a test destroys an aggregator; the process's one lives to the end.
  (void)health_.Deregister();
}

std::unique_ptr<BufferedAggregator> NewBufferedAggregator(AggregatorOptions opts) {
  return std::make_unique<BufferedAggregatorImpl>(std::move(opts));
}

std::unique_ptr<BufferedAggregator> NewBufferedAggregator(serializer::MetricSerializer* s,
                                                          epforwarder::EventPlatformForwarder* epf,
                                                          std::string hostname, util::Duration flushInterval) {
  AggregatorOptions opts;
  opts.serializer = s;
  opts.eventPlatformForwarder = epf;
  opts.hostname = std::move(hostname);
  opts.flushInterval = flushInterval;
  return NewBufferedAggregator(std::move(opts));
}

// The first call creates and starts the aggregator; later calls return the same one and ignore
// their options. Holding the mutex through Start means a second caller gets an aggregator that has
// been started.
BufferedAggregator* InitAggregatorWithOptions(AggregatorOptions opts) {
  util::MutexLock lock(g_aggMu);
  if (g_agg) return g_agg;
  g_agg = new BufferedAggregatorImpl(std::move(opts));
  // Published before Start, so a reader may meet the aggregator before its loop runs. Until then
  // AddStatsdSamples returns false.
  g_aggPtr.store(g_agg, std::memory_order_release);
  g_agg->Start();
  return g_agg;
}

BufferedAggregator* InitAggregatorWithFlushInterval(serializer::MetricSerializer* s,
                                                    epforwarder::EventPlatformForwarder* epf,
                                                    const std::string& hostname, util::Duration flushInterval) {
  AggregatorOptions opts;
  opts.serializer = s;
  opts.eventPlatformForwarder = epf;
  opts.hostname = hostname;
  opts.flushInterval = flushInterval;
  return InitAggregatorWithOptions(std::move(opts));
}

BufferedAggregator* InitAggregator(serializer::MetricSerializer* s, epforwarder::EventPlatformForwarder* epf,
                                   const std::string& hostname) {
  // Flushes come every 15 seconds unless the caller chooses an interval through one of the other
  // two functions.
  return InitAggregatorWithFlushInterval(s, epf, hostname, std::chrono::seconds(15));
}

namespace {
util::Mutex g_agentNameMu;
std::string& AgentNameRef() {
  static std::string* name = new std::string("agent");
  return *name;
}
}  // namespace

// Affects aggregators created afterwards, since the constructor takes its own copy of the name.
void SetAgentName(std::string name) {
  util::MutexLock lock(g_agentNameMu);
  AgentNameRef() = std::move(name);
}

std::string AgentName() {
  util::MutexLock lock(g_agentNameMu);
  return AgentNameRef();
}

// Null until an aggregator has been created. The acquire load pairs with the release store, so
// whoever sees the pointer sees a fully built object.
BufferedAggregator* GetAggregatorInstance() { return g_aggPtr.load(std::memory_order_acquire); }

// Does nothing without an instance. The stopped aggregator stays allocated and published, so
// pointers to it remain valid.
void StopDefaultAggregator() {
  if (BufferedAggregator* agg = GetAggregatorInstance()) agg->Stop();
}

// Unpublishes first, then resets the senders while the old aggregator still exists, and destroys
// it last. The destructor joins threads, so it runs after g_aggMu has been released.
void ResetAggregatorForTest() {
  std::unique_ptr<BufferedAggregatorImpl> old;
  {
    util::MutexLock lock(g_aggMu);
    g_aggPtr.store(nullptr, std::memory_order_release);
    old.reset(std::exchange(g_agg, nullptr));
  }
  resetSendersForTest();
  old.reset();
}

// Hands out pointers into inputs_, not channels of their own. The channel for timestamped batches
// is not among them.
BufferedChannels BufferedAggregatorImpl::GetBufferedChannels() {
  return BufferedChannels{&inputs_->bufferedMetricIn, &inputs_->bufferedEventIn, &inputs_->bufferedServiceCheckIn};
}

// Returns a copy, as the loop may replace the name at any moment. The name has its own mutex, so
// reading it does not wait for the samplers.
std::string BufferedAggregatorImpl::hostname() const {
  util::MutexLock lock(hostnameMu_);
  return hostname_;
}

// The result is in seconds with a fraction, as a double, which is the unit the samplers are given
// throughout this class.
double BufferedAggregatorImpl::TimeNowNano() const { return FloatSeconds(clock_->Now()); }

// ---------------------------------------------------------------------------
// Senders' samplers.

util::Error BufferedAggregatorImpl::registerSender(const std::string& id) {
  util::MutexLock lock(mu_);
  if (checkSamplers_.contains(id)) {
    return util::Errorf("Sender with ID '%s' has already been registered, will use existing sampler", id);
  }
  checkSamplers_.emplace(id, newCheckSampler(cfg_->GetInt("check_sampler_bucket_commits_count_expiry"),
                                             cfg_->GetBool("check_sampler_expire_metrics"),
                                             cfg_->GetDuration("check_sampler_stateful_metric_expiration_time")));
  return {};
}

// An unknown id is ignored. Samples of this sender that are still queued find no sampler later and
// are dropped with a debug message.
void BufferedAggregatorImpl::deregisterSender(const std::string& id) {
  util::MutexLock lock(mu_);
  checkSamplers_.erase(id);
}

// Runs on the loop. The samples go in before the commit that came with them, so that the commit
// covers them; a message with no samples can still commit.
void BufferedAggregatorImpl::HandleSenderSample(senderMetricSample ss) {
  util::MutexLock lock(mu_);
  auto it = checkSamplers_.find(ss.id);
  if (it == checkSamplers_.end()) {
    log::Debugf("CheckSampler with ID '%s' doesn't exist, can't handle senderMetricSample", ss.id);
    return;
  }
  for (metrics::MetricSample& m : ss.samples) {
    // Sorting packs the distinct tags at the front and the resize cuts off the rest: b, a, b
    // becomes a, b with size 2. addSortedSample relies on its caller for this.
    auto kept = util::SortUniqInPlace(std::span(m.Tags));
    m.Tags.resize(kept.size());
    it->second->addSortedSample(std::move(m));
  }
  if (ss.commit) it->second->commit(TimeNowNano());
}

void BufferedAggregatorImpl::HandleSenderBucket(senderHistogramBucket b) {
  util::MutexLock lock(mu_);
  auto it = checkSamplers_.find(b.id);
  if (it == checkSamplers_.end()) {
    log::Debugf("CheckSampler with ID '%s' doesn't exist, can't handle histogram bucket", b.id);
    return;
  }
  // Same preparation as for samples: the tags must be sorted and free of duplicates before the
  // sampler sees them.
  auto kept = util::SortUniqInPlace(std::span(b.bucket.Tags));
  b.bucket.Tags.resize(kept.size());
  it->second->addBucket(b.bucket);
}

// ---------------------------------------------------------------------------
// Service checks, events and event-platform events.

namespace {

// The record's tags plus its origin's tags from the tagger, sorted and
// without duplicates.
std::vector<std::string> EnrichedTags(std::vector<std::string> tags, const std::string& originID,
                                      const std::string& k8sOriginID, const std::string& cardinality) {
  // The sample serves as a carrier so that its GetTags can do the origin lookup; nothing else in
  // it is used.
  metrics::MetricSample carrier;
  carrier.Tags = std::move(tags);
  carrier.OriginID = originID;
  carrier.K8sOriginID = k8sOriginID;
  carrier.Cardinality = cardinality;
  tagset::HashlessTagsAccumulator acc;
  carrier.GetTags(acc);
  acc.SortUniq();
  return acc.Get();
}

}  // namespace

// A time of 0 means "now". The tags are resolved before the lock is taken, so a slow lookup does
// not hold up the samplers that share mu_.
void BufferedAggregatorImpl::AddServiceCheck(metrics::ServiceCheck sc, double now, bool own) {
  if (sc.Ts == 0) sc.Ts = static_cast<int64_t>(now);
  sc.Tags = EnrichedTags(std::move(sc.Tags), sc.OriginID, sc.K8sOriginID, sc.Cardinality);
  util::MutexLock lock(mu_);
  // Once the list is full the newcomer is dropped and counted, and the earlier checks stay. Checks
  // marked own go in regardless, so the list can exceed the limit.
  if (serviceChecks_.size() >= kMaxHeldPerFlush && !own) {
    serviceChecksDropped_++;
    return;
  }
  serviceChecks_.push_back(std::move(sc));
}

// Works like AddServiceCheck, but the limit has no exception here.
void BufferedAggregatorImpl::AddEvent(metrics::Event e, double now) {
  if (e.Ts == 0) e.Ts = static_cast<int64_t>(now);
  e.Tags = EnrichedTags(std::move(e.Tags), e.OriginID, e.K8sOriginID, e.Cardinality);
  util::MutexLock lock(mu_);
  if (events_.size() >= kMaxHeldPerFlush) {
    eventsDropped_++;
    return;
  }
  events_.push_back(std::move(e));
}

// Without a forwarder the event is not stored anywhere; the caller gets the error and does the
// counting.
util::Error BufferedAggregatorImpl::SendEventPlatformEvent(const std::string& rawEvent, const std::string& eventType) {
  if (eventPlatformForwarder_ == nullptr) return util::Error("event platform forwarder not initialized");
  return eventPlatformForwarder_->SendEventPlatformEvent(epforwarder::Message{rawEvent}, eventType);
}

// The event is counted before it is sent, so the event count includes those that failed, and the
// error count is a part of it.
void BufferedAggregatorImpl::HandleEventPlatformEvent(senderEventPlatformEvent e) {
  stats_.eventPlatformEvents->Add(e.eventType, 1);
  util::Error err = SendEventPlatformEvent(e.rawEvent, e.eventType);
  std::string_view state = "ok";
  if (err) {
    state = "error";
    stats_.eventPlatformEventsErrors->Add(e.eventType, 1);
    log::Debugf("error submitting event platform event: %s", err);
    // One warning per flush period: the flag stays set until Flush clears it, and further failures
    // show up at debug level only.
    if (!eventPlatformWarned_.exchange(true)) {
      log::Warnf("Failed to process some event platform events. error='%s' eventCounts=%s errorCounts=%s", err,
                 stats_.eventPlatformEvents->JSON(), stats_.eventPlatformEventsErrors->JSON());
    }
  }
  stats_.tlmFlush->Inc({std::string_view(e.eventType), state});
}

// Groups the forwarder's pending messages by event type, moving the contents out. Without a
// forwarder the map is empty.
std::map<std::string, std::vector<std::string>> BufferedAggregatorImpl::GetEventPlatformEvents() {
  std::map<std::string, std::vector<std::string>> out;
  if (eventPlatformForwarder_ == nullptr) return out;
  for (auto& [type, msgs] : eventPlatformForwarder_->Purge()) {
    auto& v = out[type];
    for (auto& m : msgs) v.push_back(std::move(m.Content));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The loop.

// What the loop waits on: one receive slot per source, reused by every
// wait, and the select cases over them (a closed source is waited on no
// more).
struct BufferedAggregatorImpl::LoopInputs {
  // Each value is the index of its case in the constructor's list, so both must be changed
  // together and in the same order. kSources is the number of cases.
  enum Source : int {
    kStop,
    kHealth,
    kTick,
    kServerless,
    kCheckMetric,
    kBucket,
    kMetric,
    kEvent,
    kServiceCheck,
    kBatchTs,
    kBatch,
    kScBatch,
    kEvBatch,
    kHostname,
    kOrch,
    kEp,
    kSources
  };

  // The ticker may be null, which is how a loop without periodic flushes is expressed.
  LoopInputs(BufferedAggregatorImpl& agg, util::Chan<util::Time>* ticker)
      : cases{
            {&agg.stopChan_, false, &stop},
            {agg.health_.C(), false, &health},
            {ticker, false, &tick},
            {&agg.serverlessFlush_, false, &serverless},
            {&agg.inputs_->checkMetricIn, false, &checkMetric},
            {&agg.inputs_->checkHistogramBucketIn, false, &bucket},
            {&agg.inputs_->metricIn, false, &metric},
            {&agg.inputs_->eventIn, false, &event},
            {&agg.inputs_->serviceCheckIn, false, &serviceCheck},
            {&agg.inputs_->bufferedMetricInWithTs, false, &batchTs},
            {&agg.inputs_->bufferedMetricIn, false, &batch},
            {&agg.inputs_->bufferedServiceCheckIn, false, &scBatch},
            {&agg.inputs_->bufferedEventIn, false, &evBatch},
            {&agg.hostnameUpdate_, false, &hostname},
            {&agg.inputs_->orchestratorMetadataIn, false, &orch},
            {&agg.inputs_->eventPlatformIn, false, &ep},
        } {}

  // Waits until a source has a value or is closed; the source, or a
  // negative number when there was nothing after all.
  int Wait() {
    // The flags describe a single wait. One left over from an earlier round would make a closed
    // channel look as if it had delivered a value.
    for (auto& c : cases) c.ok = false;
    return util::detail::SelectImpl(cases, kSources, true, nullptr);
  }
  // False when `source` was closed rather than read: it is not waited on
  // again.
  bool Received(int source) {
    if (cases[source].ok) return true;
    // A closed channel is ready at once on every wait, so leaving it in place would make the loop
    // spin.
    cases[source].ch = nullptr;
    return false;
  }

  std::optional<util::Signal> stop;
  std::optional<util::Time> tick, health;
  std::optional<bool> serverless;
  std::optional<senderMetricSample> checkMetric;
  std::optional<senderHistogramBucket> bucket;
  std::optional<metrics::MetricSample> metric;
  std::optional<metrics::Event> event;
  std::optional<metrics::ServiceCheck> serviceCheck;
  std::optional<metrics::MetricSampleBatch> batchTs, batch;
  std::optional<metrics::ServiceChecks> scBatch;
  std::optional<metrics::Events> evBatch;
  std::optional<std::string> hostname;
  std::optional<senderOrchestratorMetadata> orch;
  std::optional<senderEventPlatformEvent> ep;
  util::detail::SelectCase cases[kSources];
};

// The "processed" telemetry of each kind of input.
struct BufferedAggregatorImpl::ProcessedTelemetry {
  explicit ProcessedTelemetry(const AggregatorStats& st)
      : metrics(st.tlmProcessed->WithValues({"metrics"})),
        buckets(st.tlmProcessed->WithValues({"histogram_bucket"})),
        zepstatsd(st.tlmProcessed->WithValues({"zepstatsd_metrics"})),
        events(st.tlmProcessed->WithValues({"events"})),
        serviceChecks(st.tlmProcessed->WithValues({"service_checks"})) {}

  std::shared_ptr<telemetry::SimpleCounter> metrics;
  std::shared_ptr<telemetry::SimpleCounter> buckets;
  std::shared_ptr<telemetry::SimpleCounter> zepstatsd;
  std::shared_ptr<telemetry::SimpleCounter> events;
  std::shared_ptr<telemetry::SimpleCounter> serviceChecks;
};

namespace {

// The value of a filled receive slot, which is left empty.
template <class T>
T Take(std::optional<T>& slot) {
  T v = std::move(*slot);
  slot.reset();
  return v;
}

}  // namespace

// The first call starts the thread and repeated calls do nothing. The direct path for statsd opens
// before the loop runs, unless a stop has already been requested.
void BufferedAggregatorImpl::Start() {
  std::call_once(started_, [this] {
    {
      util::MutexLock lock(mu_);
      takesStatsdDirectly_ = !stopped_.load();
    }
    loop_ = util::StartThread("aggregator", [this] { Run(); });
  });
}

// Called by the statsd workers on their own threads. False means nothing was taken and the caller
// has to queue the samples instead. When hints are given there must be n of them, one per sample.
bool BufferedAggregatorImpl::AddStatsdSamples(const metrics::MetricSample* samples, size_t n,
                                              ContextHint* const* hints) {
  {
    util::MutexLock lock(mu_);
    if (!takesStatsdDirectly_) return false;
    const std::span<const metrics::MetricSample> list(samples, n);
    if (hints != nullptr) {
      statsdSampler_->addSamples(list, TimeNowNano(), std::span<ContextHint* const>(hints, n));
    } else {
      statsdSampler_->addSamples(list, TimeNowNano());
    }
  }
  // Counted after the lock is released and after the samples are in, so a visible count implies
  // stored samples.
  stats_.zepstatsdMetricSample.Add(static_cast<int64_t>(n));
  processedZepstatsd_->Add(static_cast<double>(n));
  return true;
}

// The loop thread's body. The ticker is declared before the inputs because they keep a pointer to
// its channel, and it must outlive them.
void BufferedAggregatorImpl::Run() {
  util::Ticker ticker;
  LoopInputs in(*this, StartFlushTicker(ticker));
  const ProcessedTelemetry processed(stats_);
  for (;;) {
    const int source = in.Wait();
    if (source < 0) continue;
    if (!in.Received(source)) {
      // A closed stop channel ends the loop just as a stop signal does. Other closed sources
      // merely drop out of the wait.
      if (source == LoopInputs::kStop) return;
      continue;
    }
    if (!Handle(in, source, processed)) return;
  }
}

// The flush ticker's channel: the test's, or a ticker of the flush interval
// (none with an interval of 0: the aggregator then never flushes by itself).
util::Chan<util::Time>* BufferedAggregatorImpl::StartFlushTicker(util::Ticker& ticker) {
  // The test's channel takes precedence even when the interval is 0.
  if (tickerChan_ != nullptr) return tickerChan_;
  if (flushInterval_ <= util::Duration::zero()) {
    log::Debug("aggregator flushInterval set to 0: aggregator won't flush data");
    return nullptr;
  }
  // The ticker belongs to the caller, so the returned channel is valid as long as the caller keeps
  // it.
  ticker = clock_->NewTicker(flushInterval_);
  return &ticker.C();
}

// Takes the value received from `source`; false when the loop must end.
// Counters move after the record is in place, so whoever sees a count also
// sees its effect.
bool BufferedAggregatorImpl::Handle(LoopInputs& in, int source, const ProcessedTelemetry& processed) {
  switch (source) {
    case LoopInputs::kStop:
      log::Info("Stopping aggregator");
      return false;
    case LoopInputs::kHealth:
      in.health.reset();  // taking the heartbeat is the answer
      return true;
    case LoopInputs::kTick:
      in.tick.reset();
      FlushOnTick();
      return true;
    case LoopInputs::kServerless:
      in.serverless.reset();
      return FlushForServerless();
    case LoopInputs::kCheckMetric: {
      // Counted as before batching: each sample, and the commit.
      senderMetricSample ss = Take(in.checkMetric);
      // Computed before the move empties the message. Three samples with a commit count as 4.
      const int64_t n = static_cast<int64_t>(ss.samples.size()) + (ss.commit ? 1 : 0);
      HandleSenderSample(std::move(ss));
      stats_.checksMetricSample.Add(n);
      processed.metrics->Add(static_cast<double>(n));
      return true;
    }
    case LoopInputs::kBucket:
      HandleSenderBucket(Take(in.bucket));
      stats_.checksHistogramBucketMetricSample.Add(1);
      processed.buckets->Inc();
      return true;
    case LoopInputs::kMetric:
      // Passed by reference and not taken out, so the slot has to be cleared by hand afterwards.
      TakeStatsdSample(*in.metric, processed);
      in.metric.reset();
      return true;
    case LoopInputs::kEvent:
      AddEvent(Take(in.event), TimeNowNano());
      stats_.event.Add(1);
      processed.events->Inc();
      return true;
    case LoopInputs::kServiceCheck:
      AddServiceCheck(Take(in.serviceCheck), TimeNowNano());
      stats_.serviceCheck.Add(1);
      processed.serviceChecks->Inc();
      return true;
    case LoopInputs::kBatchTs:
      TakeStatsdBatch(Take(in.batchTs), true, processed);
      return true;
    case LoopInputs::kBatch:
      TakeStatsdBatch(Take(in.batch), false, processed);
      return true;
    case LoopInputs::kScBatch:
      TakeServiceChecks(Take(in.scBatch), processed);
      return true;
    case LoopInputs::kEvBatch:
      TakeEvents(Take(in.evBatch), processed);
      return true;
    case LoopInputs::kHostname:
      return TakeHostname(Take(in.hostname));
    case LoopInputs::kOrch:
      TakeOrchestratorMetadata(Take(in.orch));
      return true;
    case LoopInputs::kEp:
      // The label is the event's type rather than a fixed word, and it must be read before Take
      // empties the slot.
      stats_.tlmProcessed->Inc({std::string_view(in.ep->eventType)});
      HandleEventPlatformEvent(Take(in.ep));
      return true;
    default:
      return true;
  }
}

// Waits until the requester takes the acknowledgement or a stop arrives. Without the second case a
// requester that had gone away would block the loop for good. The stop signal is used up here, so
// the caller must pass the false result on and end the loop.
bool BufferedAggregatorImpl::Acknowledge(util::Chan<util::Signal>& done) {
  bool stopping = false;
  util::Select().Send(done, util::Signal{}).Recv(stopChan_, [&] { stopping = true; }).Wait();
  return !stopping;
}

// The serializer is not waited for, so the main flush time covers collecting the data and starting
// the tasks. Its unit is the clock's, nanoseconds.
void BufferedAggregatorImpl::FlushOnTick() {
  stats_.numberOfFlush.Add(1);
  const util::Time start = clock_->Now();
  Flush(start, false);
  stats_.mainFlushTime.Add((clock_->Now() - start).count());
}

// A complete flush, the statsd bucket holding now included, acknowledged
// once the serializer has everything; false when a stop came first.
bool BufferedAggregatorImpl::FlushForServerless() {
  stats_.numberOfFlush.Add(1);
  const util::Time start = clock_->Now();
  // The cut-off is moved one bucket ahead so that the current bucket counts as closed. If
  // kBucketSize were 10 and the time 1003, the bucket from 1000 to 1010 would be cut off at 1013.
  Flush(start + std::chrono::seconds(kBucketSize), true);
  stats_.mainFlushTime.Add((clock_->Now() - start).count());
  return Acknowledge(serverlessFlushDone_);
}

void BufferedAggregatorImpl::TakeStatsdSample(const metrics::MetricSample& sample,
                                              const ProcessedTelemetry& processed) {
  // Taken before the lock, so that time spent waiting for a flush does not shift the sample into a
  // later bucket.
  const double now = TimeNowNano();
  {
    util::MutexLock lock(mu_);
    statsdSampler_->addSample(sample, now);
  }
  stats_.zepstatsdMetricSample.Add(1);
  processed.zepstatsd->Inc();
}

// A batch of the statsd workers: into the time sampler, at the receive time
// or (`timestamped`) each at its own nanosecond timestamp, then back to the
// pool. The batches queued behind it on the same channel (kDrainBatches at
// most) go in under the same lock: the loop's select, which looks at every
// source, then runs once for a burst rather than once per batch.
void BufferedAggregatorImpl::TakeStatsdBatch(metrics::MetricSampleBatch batch, bool timestamped,
                                             const ProcessedTelemetry& processed) {
  constexpr size_t kDrainBatches = 128;
  util::Chan<metrics::MetricSampleBatch>& in =
      timestamped ? inputs_->bufferedMetricInWithTs : inputs_->bufferedMetricIn;
  int64_t n = 0;
  {
    util::MutexLock lock(mu_);
    // The next batch is taken first, so that the work on this one asks
    // ahead for what that one reads.
    std::optional<metrics::MetricSampleBatch> next = in.TryRecv();
    for (size_t taken = 1;; ++taken) {
      n += static_cast<int64_t>(batch.size());
      if (timestamped) {
        // The samples carry nanoseconds while the sampler works in seconds, so 1500000000 becomes
        // 1.5.
        for (const auto& s : batch) statsdSampler_->addSample(s, s.Timestamp / 1e9);
      } else {
        statsdSampler_->addSamples(
            batch, TimeNowNano(),
            next ? std::span<const metrics::MetricSample>(*next) : std::span<const metrics::MetricSample>());
      }
      // The batch returns to the pool after its samples have been added. It is given away here,
      // which is why its size was added to n beforehand.
      metricSamplePool_.PutBatch(std::move(batch));
      if (!next) break;
      batch = std::move(*next);
      // Clears the moved-from batch. At the limit nothing new is fetched, and an optional left
      // engaged would keep the loop going.
      next.reset();
      // Bounds the drain. When batch 127 is done, number 128 becomes current, 127 + 1 is no longer
      // below 128, nothing more is fetched and the loop ends after it. The other sources then get
      // their turn.
      if (taken + 1 < kDrainBatches) next = in.TryRecv();
    }
  }
  stats_.zepstatsdMetricSample.Add(n);
  processed.zepstatsd->Add(static_cast<double>(n));
}

// The whole batch shares one receive time. The count covers what arrived, including checks that
// AddServiceCheck then drops for lack of room.
void BufferedAggregatorImpl::TakeServiceChecks(metrics::ServiceChecks checks, const ProcessedTelemetry& processed) {
  const auto n = static_cast<int64_t>(checks.size());
  const double now = TimeNowNano();
  for (auto& sc : checks) AddServiceCheck(std::move(sc), now);
  stats_.serviceCheck.Add(n);
  processed.serviceChecks->Add(static_cast<double>(n));
}

// As with service checks, one receive time serves the batch and dropped events are still counted
// as received.
void BufferedAggregatorImpl::TakeEvents(metrics::Events events, const ProcessedTelemetry& processed) {
  const auto n = static_cast<int64_t>(events.size());
  const double now = TimeNowNano();
  for (auto& e : events) AddEvent(std::move(e), now);
  stats_.event.Add(n);
  processed.events->Add(static_cast<double>(n));
}

// The new host name, for the aggregator and every pooled sender, then the
// acknowledgement; false when a stop came first.
bool BufferedAggregatorImpl::TakeHostname(const std::string& hostname) {
  stats_.hostnameUpdate.Add(1);
  stats_.tlmHostnameUpdate->Inc();
  {
    util::MutexLock lock(hostnameMu_);
    hostname_ = hostname;
  }
  changeAllSendersDefaultHostname(hostname);
  return Acknowledge(hostnameUpdateDone_);
}

void BufferedAggregatorImpl::TakeOrchestratorMetadata(senderOrchestratorMetadata item) {
  stats_.orchestratorMetadata.Add(1);
  // Submitted on a task so that a slow serializer does not hold up the loop. The host name is read
  // when the task runs, not when the item arrives. Capturing this is allowed because the
  // destructor joins the tasks.
  tasks_->Go([this, item = std::move(item)]() mutable {
    util::Error err = serializer_ ? serializer_->SendOrchestratorMetadata(std::move(item.msgs), hostname(),
                                                                          std::move(item.clusterID), item.payloadType)
                                  : util::Error("orchestrator forwarder is not setup");
    if (err) {
      stats_.orchestratorMetadataErrors.Add(1);
      log::Errorf("Error submitting orchestrator data: %s", err);
    }
  });
}

// The first call does the work; a later or concurrent one returns at once, even if the last flush
// is still running. The order matters: direct samples are turned away, then the loop ends, then
// waiting senders are released, and then the remaining data is flushed.
void BufferedAggregatorImpl::Stop() {
  if (stopped_.exchange(true)) return;
  {
    // From here the statsd workers queue their samples, as for a loop
    // that ended.
    util::MutexLock lock(mu_);
    takesStatsdDirectly_ = false;
  }
  if (loop_.joinable()) {
    // The loop also watches this channel while it waits in Acknowledge, so a pending
    // acknowledgement cannot block the stop.
    stopChan_.Send(util::Signal{});
    loop_.join();
  }
  // Nobody reads the queues any more: senders stop waiting on them.
  inputs_->stopped.Close();

  int64_t timeout = cfg_->GetInt("aggregator_stop_timeout");
  // A timeout of 0 or less skips the last flush, and whatever is still held is not sent.
  if (timeout <= 0) return;
  // Shared with the task and given room for one signal, so a flush that finishes after the timeout
  // can still report into it when Stop has returned.
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  tasks_->Go([this, done] {
    // Waits for the serializer inside the task, so the signal means the data has been handed over.
    // The cut-off is the present time, without the extra bucket that FlushForServerless adds.
    Flush(clock_->Now(), true);
    done->TrySend(util::Signal{});
  });
  if (!done->RecvFor(std::chrono::seconds(timeout))) {
    log::Error("flushing data after stop timed out");
  }
}

// ---------------------------------------------------------------------------
// Flushing.

std::vector<std::string> BufferedAggregatorImpl::Tags(bool withVersion) const {
  std::vector<std::string> out;
  if (tlmContainerTagsEnabled_ && agentTags_) {
    auto r = agentTags_();
    if (r) {
      out = std::move(*r);
    } else {
      log::Debugf("Couldn't get Agent tags: %v", r.error());
    }
  }
  if (withVersion) out.push_back("version:" + version::StampedVersionOrDefault(version::BuildVersion));
  return out;
}

// Empties the samplers and joins their output into one list of series and one of sketches. Locks
// are taken in the order statsdFlushMu_, then mu_.
std::pair<metrics::Series, metrics::SketchSeriesList> BufferedAggregatorImpl::GetSeriesAndSketches(util::Time before) {
  // The statsd series are made after the lock is let go, so that the
  // workers adding samples do not wait for them; no other flush may free
  // their contexts meanwhile.
  util::MutexLock statsdLock(statsdFlushMu_);
  TimeSampler::ClosedBuckets closed;
  metrics::SketchSeriesList sketches;
  // Every sampler's lists first, so that the whole is moved once into room
  // made for it (appending list by list would move it again each time it
  // outgrew its room).
  std::vector<std::pair<metrics::Series, metrics::SketchSeriesList>> flushed;
  {
    util::MutexLock lock(mu_);
    // Only this step and the check samplers' flushes need mu_. The series are built from the
    // closed buckets further down.
    std::tie(closed, sketches) = statsdSampler_->flushClosed(FloatSeconds(before));
    flushed.reserve(checkSamplers_.size());
    for (auto& [id, sampler] : checkSamplers_) flushed.push_back(sampler->flush());
  }
  metrics::Series series = TimeSampler::SeriesOf(std::move(closed));
  size_t seriesCount = series.size(), sketchesCount = sketches.size();
  for (const auto& [s, sk] : flushed) {
    seriesCount += s.size();
    sketchesCount += sk.size();
  }
  // (with a little more for the series a flush then appends: the
  // recurrent ones and the agent's own)
  const size_t room = seriesCount + kFlushAppendRoom;
  // The flush's list is the list with the most room when it has room for
  // all (a check sampler keeps room for the whole flush in its list): the
  // others are moved into it, and no second list as large as the flush is
  // made beside it (a cluster's state is hundreds of thousands of series).
  // The series keep their order when that list is the first.
  metrics::Series* base = &series;
  for (auto& [s, sk] : flushed) {
    // Say the statsd list has room for 100, a check sampler's list for 320000, and 300000 series
    // are needed: the sampler's list becomes the base and the few statsd series are moved in
    // behind its own.
    if (s.capacity() > base->capacity()) base = &s;
  }
  metrics::Series out;
  if (base->capacity() >= room) {
    out = std::move(*base);
  } else {
    // No list is large enough, so one allocation of the full size replaces repeated growth.
    out.reserve(room);
  }
  // Moves one list to the end of the result. The list chosen as base has already given up its
  // content, so it is skipped as empty.
  auto append = [&out](metrics::Series& from) {
    if (&from == &out || from.empty()) return;
    out.insert(out.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    // Swapping with an empty temporary releases the memory, whereas clear() would keep the
    // capacity.
    metrics::Series().swap(from);  // its room goes now, before the next list is moved
  };
  append(series);
  sketches.reserve(sketchesCount);
  for (auto& [s, sk] : flushed) {
    append(s);
    sketches.insert(sketches.end(), std::make_move_iterator(sk.begin()), std::make_move_iterator(sk.end()));
  }
  return {std::move(out), std::move(sketches)};
}

// Takes the list by swapping it, so the lock is held briefly and producers go on with an empty
// list. Drops are added to the published counter here, which means it moves at a flush and not at
// the moment of the drop.
metrics::ServiceChecks BufferedAggregatorImpl::GetServiceChecks() {
  util::MutexLock lock(mu_);
  metrics::ServiceChecks out;
  out.swap(serviceChecks_);
  if (serviceChecksDropped_ > 0) {
    log::Warnf("%d service checks dropped since the last flush: %d were held already", serviceChecksDropped_,
               kMaxHeldPerFlush);
    stats_.serviceChecksDropped.Add(serviceChecksDropped_);
    serviceChecksDropped_ = 0;
  }
  return out;
}

metrics::Events BufferedAggregatorImpl::GetEvents() {
  util::MutexLock lock(mu_);
  metrics::Events out;
  out.swap(events_);
  // The next flush's list starts with this one's room, up to a bound (the
  // service checks of the checks' runs arrive at a steady rate).
  events_.reserve(std::min<size_t>(out.size(), 16384));
  if (eventsDropped_ > 0) {
    log::Warnf("%d events dropped since the last flush: %d were held already", eventsDropped_, kMaxHeldPerFlush);
    stats_.eventsDropped.Add(eventsDropped_);
    eventsDropped_ = 0;
  }
  return out;
}

// With wait set, fn runs on the calling thread while the flush mutex is still held. Otherwise it
// runs on a task that may outlast the flush, which is why callers move their data into the
// closure.
void BufferedAggregatorImpl::RunOrWait(bool wait, std::function<void()> fn) {
  if (wait) {
    fn();
  } else {
    tasks_->Go(std::move(fn));
  }
}

// The mutex keeps ticks, serverless requests and the last flush from overlapping while data is
// taken. Tasks started by an earlier flush may still be sending at that time.
void BufferedAggregatorImpl::Flush(util::Time start, bool waitForSerializer) {
  util::MutexLock flushLock(flushMutex_);
  auto [series, sketches] = GetSeriesAndSketches(start);
  SendSketches(start, std::move(sketches), waitForSerializer);
  SendSeries(start, std::move(series), waitForSerializer);
  FlushServiceChecks(start, waitForSerializer);
  FlushEvents(start, waitForSerializer);
  FlushCheckMetricsTelemetry();
  // Allows one event-platform warning again for the next period.
  eventPlatformWarned_.store(false);
}

// Runs over the samplers once their series have been taken. One accumulator covers all senders and
// is flushed once, so the result is a total and not a value per sender.
void BufferedAggregatorImpl::FlushCheckMetricsTelemetry() {
  util::MutexLock lock(mu_);
  metrics::CheckMetricsTelemetryAccumulator acc;
  for (auto& [id, sampler] : checkSamplers_) {
    sampler->Settle();
    acc.VisitCheckMetrics(sampler->metrics());
  }
  acc.Flush();
}

void BufferedAggregatorImpl::SendSketches(util::Time start, metrics::SketchSeriesList sketches,
                                          bool waitForSerializer) {
  // Recorded before the empty check, so the ring also shows flushes that had no sketches.
  stats_.sketchesFlushCount.Add(static_cast<int64_t>(sketches.size()));
  if (sketches.empty()) return;
  RunOrWait(waitForSerializer,
            [this, start, sk = std::move(sketches)]() mutable { PushSketches(start, std::move(sk)); });
}

// The count and the tag statistics are taken before the list is moved into the serializer. The
// time runs from the start of the flush, including any wait for the task to start.
void BufferedAggregatorImpl::PushSketches(util::Time start, metrics::SketchSeriesList sketches) {
  auto n = static_cast<int64_t>(sketches.size());
  log::Debugf("Flushing %d sketches to the forwarder", n);
  stats_.tagsTlm->updateHugeSketchesTelemetry(sketches);
  util::Error err = serializer_ ? serializer_->SendSketch(std::move(sketches)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing sketch: %v", err);
    // One error per failed flush, however many sketches it held. The flushed count below grows by
    // n even so, and the state label tells the two outcomes apart.
    stats_.sketchesFlushErrors.Add(1);
    state = "error";
  }
  stats_.metricSketchFlushTime.Add((clock_->Now() - start).count());
  stats_.sketchesFlushed.Add(n);
  stats_.tlmFlush->Add(static_cast<double>(n), {"sketches", state});
}

// The series appended here share one time stamp in whole seconds. The agent's own series are among
// them, so the list is not empty even when no check or statsd client sent anything.
void BufferedAggregatorImpl::SendSeries(util::Time start, metrics::Series series, bool waitForSerializer) {
  const double ts = static_cast<double>(WholeSeconds(start));
  const std::string host = hostname();
  AppendRecurrentSeries(series, ts, host);
  AppendAgentSeries(series, ts, host);
  stats_.seriesFlushCount.Add(static_cast<int64_t>(series.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following metrics:");
    for (const auto& s : series) log::Debugf("%s", s.String());
  }
  RunOrWait(waitForSerializer, [this, start, s = std::move(series)]() mutable { PushSeries(start, std::move(s)); });
}

// A copy of every recurrent series, its points stamped `ts`, with the
// agent's tags; a registered series without host or source type gets them.
void BufferedAggregatorImpl::AppendRecurrentSeries(metrics::Series& series, double ts, const std::string& host) const {
  // The agent's tags are read before the recurrent-series mutex, which is
  // taken alone.
  const std::vector<std::string> agentTags = Tags(false);
  auto& r = RecurrentSeries();
  util::MutexLock lock(r.mu);
  // Room for these and the agent's own two (AppendAgentSeries), so that
  // the flush's series are not moved to a larger list for the last few.
  series.reserve(series.size() + r.series.size() + 2);
  for (auto& rs : r.series) {
    // The defaults are stored in the registered series itself. A host name filled in here
    // therefore stays with that series when the aggregator's own name changes later.
    if (rs->Host.empty()) rs->Host = host;
    if (rs->SourceTypeName.empty()) rs->SourceTypeName = "System";
    metrics::Serie s;
    s.Name = rs->Name;
    s.Host = rs->Host;
    s.MType = rs->MType;
    s.SourceTypeName = rs->SourceTypeName;
    s.Tags = rs->Tags;
    s.Tags.Own().insert(s.Tags.Own().end(), agentTags.begin(), agentTags.end());
    // Keeps the values and replaces the times: a point (100, 5) goes out as (ts, 5).
    for (const auto& p : rs->Points) s.Points.push_back(metrics::Point{ts, p.Value});
    series.push_back(std::move(s));
  }
}

// "<prefix>.<agent>.running" and the count of dropped payloads.
void BufferedAggregatorImpl::AppendAgentSeries(metrics::Series& series, double ts, const std::string& host) const {
  metrics::Serie running;
  running.Name = util::Sprintf("%s.%s.running", metricPrefix_, agentName_);
  running.Points = {metrics::Point{ts, 1}};
  running.Tags = Tags(true);
  running.Host = host;
  running.MType = metrics::APIMetricType::Gauge;
  running.SourceTypeName = "System";
  series.push_back(std::move(running));

  metrics::Serie dropped;
  dropped.Name = util::Sprintf("n_o_i_n_d_e_x.%s.%s.payload.dropped", metricPrefix_, agentName_);
  // An empty source counts as 0 dropped payloads.
  dropped.Points = {metrics::Point{ts, static_cast<double>(payloadDrops_ ? payloadDrops_() : 0)}};
  dropped.Tags = Tags(false);
  dropped.Host = host;
  dropped.MType = metrics::APIMetricType::Gauge;
  dropped.SourceTypeName = "System";
  series.push_back(std::move(dropped));
}

// Follows PushSketches: n and the tag statistics come first because the list is moved away, and a
// failed flush is one error with n still added to the flushed count.
void BufferedAggregatorImpl::PushSeries(util::Time start, metrics::Series series) {
  auto n = static_cast<int64_t>(series.size());
  log::Debugf("Flushing %d series to the forwarder", n);
  stats_.tagsTlm->updateHugeSeriesTelemetry(series);
  util::Error err = serializer_ ? serializer_->SendSeries(std::move(series)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing series: %v", err);
    stats_.seriesFlushErrors.Add(1);
    state = "error";
  }
  stats_.checksMetricSampleFlushTime.Add((clock_->Now() - start).count());
  stats_.seriesFlushed.Add(n);
  stats_.tlmFlush->Add(static_cast<double>(n), {"series", state});
  // A large flush (a cluster's state) freed its series' texts and payloads
  // at once: that memory goes back rather than staying resident until the
  // next one.
  if (n >= kReleaseAfterSeries) util::ReleaseFreeHeapMemory();
}

// Adds the agent's own "up" check to the held list just before taking it. The list therefore has
// at least one entry, and no empty check is needed before sending.
void BufferedAggregatorImpl::FlushServiceChecks(util::Time start, bool waitForSerializer) {
  {
    metrics::ServiceCheck up;
    up.CheckName = util::Sprintf("%s.%s.up", metricPrefix_, agentName_);
    up.Status = metrics::ServiceCheckStatus::OK;
    up.Host = hostname();
    up.Tags = Tags(false);
    // The agent's own signal is never refused for room.
    AddServiceCheck(std::move(up), TimeNowNano(), /*own=*/true);
  }
  metrics::ServiceChecks checks = GetServiceChecks();
  stats_.serviceChecksFlushCount.Add(static_cast<int64_t>(checks.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following Service Checks:");
    for (const auto& sc : checks) log::Debugf("%s", sc.String());
  }
  RunOrWait(waitForSerializer,
            [this, start, c = std::move(checks)]() mutable { PushServiceChecks(start, std::move(c)); });
}

// The size is read before the move, as it is needed again for the counters after sending.
void BufferedAggregatorImpl::PushServiceChecks(util::Time start, metrics::ServiceChecks checks) {
  auto n = static_cast<int64_t>(checks.size());
  log::Debugf("Flushing %d service checks to the forwarder", n);
  util::Error err =
      serializer_ ? serializer_->SendServiceChecks(std::move(checks)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing service checks: %v", err);
    stats_.serviceCheckFlushErrors.Add(1);
    state = "error";
  }
  stats_.serviceCheckFlushTime.Add((clock_->Now() - start).count());
  stats_.serviceCheckFlushed.Add(n);
  stats_.tlmFlush->Add(static_cast<double>(n), {"service_checks", state});
}

void BufferedAggregatorImpl::FlushEvents(util::Time start, bool waitForSerializer) {
  metrics::Events events = GetEvents();
  // Returns before the count is recorded, so the events ring holds non-empty flushes only, unlike
  // the one for sketches.
  if (events.empty()) return;
  stats_.eventsFlushCount.Add(static_cast<int64_t>(events.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following Events:");
    for (const auto& e : events) log::Debugf("%s", e.String());
  }
  RunOrWait(waitForSerializer, [this, start, e = std::move(events)]() mutable { PushEvents(start, std::move(e)); });
}

// With no serializer the events are discarded and the flush is counted as an error, as in the
// other push methods.
void BufferedAggregatorImpl::PushEvents(util::Time start, metrics::Events events) {
  auto n = static_cast<int64_t>(events.size());
  log::Debugf("Flushing %d events to the forwarder", n);
  util::Error err = serializer_ ? serializer_->SendEvents(std::move(events)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing events: %v", err);
    stats_.eventsFlushErrors.Add(1);
    state = "error";
  }
  stats_.eventFlushTime.Add((clock_->Now() - start).count());
  stats_.eventsFlushed.Add(n);
  stats_.tlmFlush->Add(static_cast<double>(n), {"events", state});
}

// ---------------------------------------------------------------------------
// Start-up signals.

void BufferedAggregatorImpl::AddAgentStartupTelemetry(const std::string& agentVersion) {
  metrics::MetricSample s;
  s.Name = util::Sprintf("%s.%s.started", metricPrefix_, agentName_);
  s.Value = 1;
  s.Mtype = metrics::MetricType::Count;
  s.Tags = Tags(true);
  s.Host = hostname();
  s.SampleRate = 1;
  // The time in the sample is not used on this path: TakeStatsdSample files it at the time of
  // receipt.
  s.Timestamp = 0;
  inputs_->send(inputs_->metricIn, std::move(s));
  std::string host = hostname();
  if (!host.empty()) {
    metrics::Event e;
    e.Text = util::Sprintf("Version %s", agentVersion);
    e.SourceTypeName = "System";
    e.Host = host;
    e.EventType = "Agent Startup";
    // 0 makes AddEvent put in the time at which the loop receives the event.
    e.Ts = 0;
    inputs_->send(inputs_->eventIn, std::move(e));
  }
}

}  // namespace kelvane::aggregator
