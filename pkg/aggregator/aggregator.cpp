#include "pkg/aggregator/aggregator.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <utility>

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
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::aggregator {

// ---------------------------------------------------------------------------
// Process-wide statistics: the "aggregator" published map and telemetry.

namespace {

constexpr const char* kFlushTimeNames[] = {"ChecksMetricSampleFlushTime", "ServiceCheckFlushTime", "EventFlushTime",
                                           "MainFlushTime", "MetricSketchFlushTime"};
constexpr const char* kFlushCountNames[] = {"ServiceChecks", "Series", "Events", "Sketches"};
constexpr const char* kCounterNames[] = {"SeriesFlushed",
                                         "SeriesFlushErrors",
                                         "ServiceCheckFlushErrors",
                                         "ServiceCheckFlushed",
                                         "SketchesFlushErrors",
                                         "SketchesFlushed",
                                         "EventsFlushErrors",
                                         "EventsFlushed",
                                         "NumberOfFlush",
                                         "ZepstatsdMetricSample",
                                         "ChecksMetricSample",
                                         "ChecksHistogramBucketMetricSample",
                                         "ServiceCheck",
                                         "Event",
                                         "HostnameUpdate",
                                         "OrchestratorMetadata",
                                         "OrchestratorMetadataErrors",
                                         "ZepstatsdContexts"};

std::string statsMapJSON(const std::map<std::string, std::unique_ptr<Stats>>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, st] : m) {
    if (!first) out += ", ";
    first = false;
    out += util::Quote(name);
    out += ": ";
    out += st->JSON();
  }
  out += "}";
  return out;
}

struct aggregatorStats {
  std::map<std::string, std::unique_ptr<Stats>> flushTime;
  std::map<std::string, std::unique_ptr<Stats>> flushCount;
  std::map<std::string, std::shared_ptr<expvar::Int>> counters;
  std::shared_ptr<expvar::Map> eventPlatformEvents = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Map> eventPlatformEventsErrors = std::make_shared<expvar::Map>();
  std::unique_ptr<tagsetTelemetry> tagsTlm = newTagsetTelemetry({90, 100});
  std::shared_ptr<expvar::Map> published = std::make_shared<expvar::Map>();

  // Telemetry, subsystem "aggregator".
  std::shared_ptr<telemetry::Counter> tlmFlush;
  std::shared_ptr<telemetry::Counter> tlmProcessed;
  std::shared_ptr<telemetry::Counter> tlmHostnameUpdate;
  std::shared_ptr<telemetry::Gauge> tlmZepstatsdContexts;

  aggregatorStats() {
    for (const char* n : kFlushTimeNames) {
      auto st = std::make_unique<Stats>();
      st->Name = n;
      flushTime.emplace(n, std::move(st));
    }
    for (const char* n : kFlushCountNames) {
      auto st = std::make_unique<Stats>();
      st->Name = n;
      flushCount.emplace(n, std::move(st));
    }
    for (const char* n : kCounterNames) {
      auto v = std::make_shared<expvar::Int>();
      counters.emplace(n, v);
      published->Set(n, v);
    }
    published->Set("Flush", std::make_shared<expvar::Func>([this] { return statsMapJSON(flushTime); }));
    published->Set("FlushCount", std::make_shared<expvar::Func>([this] { return statsMapJSON(flushCount); }));
    published->Set("EventPlatformEvents", eventPlatformEvents);
    published->Set("EventPlatformEventsErrors", eventPlatformEventsErrors);
    published->Set("MetricTags", std::make_shared<expvar::Func>([this] {
                     std::string out = "{";
                     bool first = true;
                     for (const auto& [kind, counts] : tagsTlm->exp()) {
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
                   }));
    (void)expvar::Publish("aggregator", published);

    tlmFlush = telemetry::NewCounterWithOpts("aggregator", "flush", {"data_type", "state"},
                                             "Number of metrics/service checks/events flushed", {})
                   .value_or(telemetry::NoOpCounter());
    tlmProcessed = telemetry::NewCounterWithOpts("aggregator", "processed", {"data_type"},
                                                 "Amount of metrics/services_checks/events processed by the aggregator",
                                                 {})
                       .value_or(telemetry::NoOpCounter());
    tlmHostnameUpdate =
        telemetry::NewCounterWithOpts("aggregator", "hostname_update", {}, "Count of hostname update", {})
            .value_or(telemetry::NoOpCounter());
    tlmZepstatsdContexts = telemetry::NewGaugeWithOpts("aggregator", "zepstatsd_contexts", {},
                                                       "Count the number of zepstatsd contexts in the aggregator", {})
                               .value_or(telemetry::NoOpGauge());
  }

  expvar::Int& counter(const char* name) { return *counters.at(name); }
};

aggregatorStats& aggStats() {
  static aggregatorStats* s = new aggregatorStats();
  return *s;
}

void addFlushTime(const char* name, util::Duration d) { aggStats().flushTime.at(name)->add(d.count()); }
void addFlushCount(const char* name, int64_t n) { aggStats().flushCount.at(name)->add(n); }

// Recurrent series.
struct recurrentSeriesList {
  std::mutex m;
  std::vector<std::shared_ptr<metrics::Serie>> series;
};

recurrentSeriesList& recurrentSeries() {
  static recurrentSeriesList* r = new recurrentSeriesList();
  return *r;
}

// The singleton.
// Never destroyed (only tests replace it): its loop and tasks must not be
// torn down by the exit-time destructors.
std::mutex g_aggMu;
BufferedAggregator* g_agg = nullptr;
std::atomic<BufferedAggregator*> g_aggPtr{nullptr};

int64_t wholeSeconds(util::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

double floatSeconds(util::Time t) { return static_cast<double>(t.time_since_epoch().count()) / 1e9; }

}  // namespace

void Stats::add(int64_t value) {
  std::lock_guard lock(m);
  FlushIndex = (FlushIndex + 1) % kRing;
  Flushes[FlushIndex] = value;
  LastFlush = value;
}

std::string Stats::JSON() const {
  std::lock_guard lock(m);
  std::string out = "{\"Flushes\":[";
  for (int i = 0; i < kRing; ++i) {
    if (i) out += ",";
    out += std::to_string(Flushes[i]);
  }
  out += "],\"FlushIndex\":" + std::to_string(FlushIndex) + ",\"LastFlush\":" + std::to_string(LastFlush) +
         ",\"Name\":" + util::Quote(Name) + "}";
  return out;
}

Stats* flushTimeStats(const std::string& name) {
  auto& m = aggStats().flushTime;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second.get();
}

Stats* flushCountStats(const std::string& name) {
  auto& m = aggStats().flushCount;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second.get();
}

int64_t aggregatorCounter(const std::string& name) {
  auto& m = aggStats().counters;
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second->Value();
}

int64_t eventPlatformEventCount(const std::string& eventType, bool errors) {
  auto& s = aggStats();
  auto v = (errors ? s.eventPlatformEventsErrors : s.eventPlatformEvents)->Get(eventType);
  auto* i = dynamic_cast<expvar::Int*>(v.get());
  return i ? i->Value() : 0;
}

void resetAggregatorStatsForTest() {
  auto& s = aggStats();
  auto clear = [](Stats& st) {
    std::lock_guard lock(st.m);
    std::fill(std::begin(st.Flushes), std::end(st.Flushes), 0);
    st.FlushIndex = -1;
    st.LastFlush = 0;
  };
  for (auto& [n, st] : s.flushTime) clear(*st);
  for (auto& [n, st] : s.flushCount) clear(*st);
  for (auto& [n, c] : s.counters) c->Set(0);
  s.eventPlatformEvents->Init();
  s.eventPlatformEventsErrors->Init();
}

// ---------------------------------------------------------------------------
// Recurrent series.

void AddRecurrentSeries(std::shared_ptr<metrics::Serie> newSerie) {
  if (!newSerie) return;
  auto& r = recurrentSeries();
  std::lock_guard lock(r.m);
  r.series.push_back(std::move(newSerie));
}

bool RemoveRecurrentSeries(const std::shared_ptr<metrics::Serie>& serie) {
  auto& r = recurrentSeries();
  std::lock_guard lock(r.m);
  auto it = std::find(r.series.begin(), r.series.end(), serie);
  if (it == r.series.end()) return false;
  r.series.erase(it);
  return true;
}

void resetRecurrentSeriesForTest() {
  auto& r = recurrentSeries();
  std::lock_guard lock(r.m);
  r.series.clear();
}

// ---------------------------------------------------------------------------
// Tasks started by flushes and orchestrator items; joined at destruction.

struct BufferedAggregator::taskGroup {
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m;
  std::list<task> tasks;

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<task> finished;
    {
      std::lock_guard lock(m);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          finished.splice(finished.end(), tasks, it++);
        } else {
          ++it;
        }
      }
      tasks.push_back(task{std::thread([fn = std::move(fn), done] {
                             fn();
                             done->store(true, std::memory_order_release);
                           }),
                           done});
    }
    for (auto& t : finished) t.t.join();
  }

  void JoinAll() {
    for (;;) {
      std::list<task> all;
      {
        std::lock_guard lock(m);
        all.swap(tasks);
      }
      if (all.empty()) return;
      for (auto& t : all) t.t.join();
    }
  }
};

// ---------------------------------------------------------------------------
// Inputs.

aggregatorInputs::aggregatorInputs(size_t capacity, util::Clock* c)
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

BufferedAggregator::BufferedAggregator(AggregatorOptions opts)
    : flushInterval_(opts.flushInterval),
      serializer_(opts.serializer),
      eventPlatformForwarder_(opts.eventPlatformForwarder),
      hostname_(std::move(opts.hostname)),
      agentTags_(std::move(opts.agentTags)),
      payloadDrops_(std::move(opts.payloadDrops)),
      cfg_(opts.cfg ? opts.cfg : &config::Global()),
      clock_(opts.clock ? opts.clock : &util::RealClock()),
      tasks_(std::make_unique<taskGroup>()) {
  aggregatorStats& st = aggStats();
  int64_t bufferSize = cfg_->GetInt("aggregator_buffer_size");
  if (bufferSize < 0) bufferSize = 0;
  inputs_ = std::make_shared<aggregatorInputs>(static_cast<size_t>(bufferSize), clock_);

  agentName_ = "agent";
  if (cfg_->GetBool("iot_host")) agentName_ = "iot_agent";
  if (cfg_->GetBool("heroku_dyno")) agentName_ = "heroku_agent";

  metricSamplePool_ = metrics::NewMetricSamplePool(kMetricSamplePoolBatchSize, cfg_->GetBool("telemetry.enabled"));
  InitHistogramConfig(*cfg_);
  statsdSampler_ = std::make_unique<TimeSampler>(kBucketSize, cfg_);
  statsdSampler_->SetContextCountSink([&st](int64_t n) {
    st.tlmZepstatsdContexts->Set(static_cast<double>(n));
    st.counter("ZepstatsdContexts").Set(n);
  });
  tlmContainerTagsEnabled_ = cfg_->GetBool("basic_telemetry_add_container_tags");
  if (!payloadDrops_) payloadDrops_ = [] { return split::GetPayloadDrops(); };
  health_ = health::RegisterLiveness("aggregator");
}

BufferedAggregator::~BufferedAggregator() {
  if (loop_.joinable()) {
    if (!stopped_.exchange(true)) stopChan_.Send(util::Signal{});
    loop_.join();
  }
  inputs_->stopped.Close();
  tasks_->JoinAll();
  // Only a test destroys an aggregator; the process's one lives to the end.
  (void)health_.Deregister();
}

std::unique_ptr<BufferedAggregator> NewBufferedAggregator(AggregatorOptions opts) {
  return std::make_unique<BufferedAggregator>(std::move(opts));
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

BufferedAggregator* InitAggregatorWithOptions(AggregatorOptions opts) {
  std::lock_guard lock(g_aggMu);
  if (g_agg) return g_agg;
  g_agg = NewBufferedAggregator(std::move(opts)).release();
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
  return InitAggregatorWithFlushInterval(s, epf, hostname, std::chrono::seconds(15));
}

BufferedAggregator* GetAggregatorInstance() { return g_aggPtr.load(std::memory_order_acquire); }

void StopDefaultAggregator() {
  if (BufferedAggregator* agg = GetAggregatorInstance()) agg->Stop();
}

void resetAggregatorForTest() {
  std::unique_ptr<BufferedAggregator> old;
  {
    std::lock_guard lock(g_aggMu);
    g_aggPtr.store(nullptr, std::memory_order_release);
    old.reset(std::exchange(g_agg, nullptr));
  }
  resetSendersForTest();
  old.reset();
}

BufferedChannels BufferedAggregator::GetBufferedChannels() {
  return BufferedChannels{&inputs_->bufferedMetricIn, &inputs_->bufferedEventIn, &inputs_->bufferedServiceCheckIn};
}

std::string BufferedAggregator::hostname() const {
  std::lock_guard lock(hostnameMu_);
  return hostname_;
}

double BufferedAggregator::timeNowNano() const { return floatSeconds(clock_->Now()); }

// ---------------------------------------------------------------------------
// Senders' samplers.

util::Error BufferedAggregator::registerSender(const std::string& id) {
  std::lock_guard lock(mu_);
  if (checkSamplers_.contains(id)) {
    return util::Errorf("Sender with ID '%s' has already been registered, will use existing sampler", id);
  }
  checkSamplers_.emplace(id, newCheckSampler(cfg_->GetInt("check_sampler_bucket_commits_count_expiry"),
                                             cfg_->GetBool("check_sampler_expire_metrics"),
                                             cfg_->GetDuration("check_sampler_stateful_metric_expiration_time")));
  return {};
}

void BufferedAggregator::deregisterSender(const std::string& id) {
  std::lock_guard lock(mu_);
  checkSamplers_.erase(id);
}

void BufferedAggregator::handleSenderSample(senderMetricSample ss) {
  std::lock_guard lock(mu_);
  auto it = checkSamplers_.find(ss.id);
  if (it == checkSamplers_.end()) {
    log::Debugf("CheckSampler with ID '%s' doesn't exist, can't handle senderMetricSample", ss.id);
    return;
  }
  if (ss.commit) {
    it->second->commit(timeNowNano());
    return;
  }
  auto kept = util::SortUniqInPlace(std::span(ss.metricSample.Tags));
  ss.metricSample.Tags.resize(kept.size());
  it->second->addSample(ss.metricSample);
}

void BufferedAggregator::handleSenderBucket(senderHistogramBucket b) {
  std::lock_guard lock(mu_);
  auto it = checkSamplers_.find(b.id);
  if (it == checkSamplers_.end()) {
    log::Debugf("CheckSampler with ID '%s' doesn't exist, can't handle histogram bucket", b.id);
    return;
  }
  auto kept = util::SortUniqInPlace(std::span(b.bucket.Tags));
  b.bucket.Tags.resize(kept.size());
  it->second->addBucket(b.bucket);
}

// ---------------------------------------------------------------------------
// Service checks, events and event-platform events.

namespace {

// The record's tags plus its origin's tags from the tagger, sorted and
// without duplicates.
std::vector<std::string> enrichedTags(std::vector<std::string> tags, const std::string& originID,
                                      const std::string& k8sOriginID, const std::string& cardinality) {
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

void BufferedAggregator::addServiceCheck(metrics::ServiceCheck sc, double now) {
  if (sc.Ts == 0) sc.Ts = static_cast<int64_t>(now);
  sc.Tags = enrichedTags(std::move(sc.Tags), sc.OriginID, sc.K8sOriginID, sc.Cardinality);
  std::lock_guard lock(mu_);
  serviceChecks_.push_back(std::move(sc));
}

void BufferedAggregator::addEvent(metrics::Event e, double now) {
  if (e.Ts == 0) e.Ts = static_cast<int64_t>(now);
  e.Tags = enrichedTags(std::move(e.Tags), e.OriginID, e.K8sOriginID, e.Cardinality);
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

util::Error BufferedAggregator::sendEventPlatformEvent(const std::string& rawEvent, const std::string& eventType) {
  if (eventPlatformForwarder_ == nullptr) return util::Error("event platform forwarder not initialized");
  return eventPlatformForwarder_->SendEventPlatformEvent(epforwarder::Message{rawEvent}, eventType);
}

void BufferedAggregator::handleEventPlatformEvent(senderEventPlatformEvent e) {
  auto& st = aggStats();
  st.eventPlatformEvents->Add(e.eventType, 1);
  util::Error err = sendEventPlatformEvent(e.rawEvent, e.eventType);
  std::string_view state = "ok";
  if (err) {
    state = "error";
    st.eventPlatformEventsErrors->Add(e.eventType, 1);
    log::Debugf("error submitting event platform event: %s", err);
    if (!eventPlatformWarned_.exchange(true)) {
      log::Warnf("Failed to process some event platform events. error='%s' eventCounts=%s errorCounts=%s", err,
                 st.eventPlatformEvents->JSON(), st.eventPlatformEventsErrors->JSON());
    }
  }
  st.tlmFlush->Inc({std::string_view(e.eventType), state});
}

std::map<std::string, std::vector<std::string>> BufferedAggregator::GetEventPlatformEvents() {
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

void BufferedAggregator::Start() {
  std::call_once(started_, [this] { loop_ = std::thread([this] { run(); }); });
}

void BufferedAggregator::run() {
  aggregatorStats& st = aggStats();
  util::Ticker ticker;
  util::Chan<util::Time>* tickerChan = tickerChan_;
  if (tickerChan == nullptr) {
    if (flushInterval_ > util::Duration::zero()) {
      ticker = clock_->NewTicker(flushInterval_);
      tickerChan = &ticker.C();
    } else {
      log::Debug("aggregator flushInterval set to 0: aggregator won't flush data");
    }
  }

  auto processedMetrics = st.tlmProcessed->WithValues({"metrics"});
  auto processedBuckets = st.tlmProcessed->WithValues({"histogram_bucket"});
  auto processedZsd = st.tlmProcessed->WithValues({"zepstatsd_metrics"});
  auto processedEvents = st.tlmProcessed->WithValues({"events"});
  auto processedServiceChecks = st.tlmProcessed->WithValues({"service_checks"});

  aggregatorInputs& in = *inputs_;
  // Receive slots, reused by every wait.
  std::optional<util::Signal> stopV;
  std::optional<util::Time> tickV, healthV;
  std::optional<bool> serverlessV;
  std::optional<senderMetricSample> checkMetricV;
  std::optional<senderHistogramBucket> bucketV;
  std::optional<metrics::MetricSample> metricV;
  std::optional<metrics::Event> eventV;
  std::optional<metrics::ServiceCheck> serviceCheckV;
  std::optional<metrics::MetricSampleBatch> batchTsV, batchV;
  std::optional<metrics::ServiceChecks> scBatchV;
  std::optional<metrics::Events> evBatchV;
  std::optional<std::string> hostnameV;
  std::optional<senderOrchestratorMetadata> orchV;
  std::optional<senderEventPlatformEvent> epV;

  enum : int {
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
  util::detail::SelectCase cases[kSources] = {
      {&stopChan_, false, &stopV},
      {health_.C(), false, &healthV},
      {tickerChan, false, &tickV},
      {&serverlessFlush_, false, &serverlessV},
      {&in.checkMetricIn, false, &checkMetricV},
      {&in.checkHistogramBucketIn, false, &bucketV},
      {&in.metricIn, false, &metricV},
      {&in.eventIn, false, &eventV},
      {&in.serviceCheckIn, false, &serviceCheckV},
      {&in.bufferedMetricInWithTs, false, &batchTsV},
      {&in.bufferedMetricIn, false, &batchV},
      {&in.bufferedServiceCheckIn, false, &scBatchV},
      {&in.bufferedEventIn, false, &evBatchV},
      {&hostnameUpdate_, false, &hostnameV},
      {&in.orchestratorMetadataIn, false, &orchV},
      {&in.eventPlatformIn, false, &epV},
  };

  // Sends an acknowledgement on an unbuffered channel; gives up when a
  // stop request arrives first (then the loop ends).
  bool quit = false;
  auto acknowledge = [&](util::Chan<util::Signal>& done) {
    util::Select().Send(done, util::Signal{}).Recv(stopChan_, [&] { quit = true; }).Wait();
  };

  while (!quit) {
    for (auto& c : cases) c.ok = false;
    int i = util::detail::SelectImpl(cases, kSources, true, nullptr);
    if (i < 0) continue;
    if (!cases[i].ok) {
      // A closed source: stop waiting on it.
      cases[i].ch = nullptr;
      if (i == kStop) break;
      continue;
    }
    switch (i) {
      case kStop:
        log::Info("Stopping aggregator");
        quit = true;
        break;
      case kHealth:
        healthV.reset();
        break;
      case kTick: {
        tickV.reset();
        st.counter("NumberOfFlush").Add(1);
        util::Time start = clock_->Now();
        Flush(start, false);
        addFlushTime("MainFlushTime", clock_->Now() - start);
        break;
      }
      case kServerless: {
        serverlessV.reset();
        st.counter("NumberOfFlush").Add(1);
        util::Time start = clock_->Now();
        Flush(start + std::chrono::seconds(kBucketSize), true);
        addFlushTime("MainFlushTime", clock_->Now() - start);
        acknowledge(serverlessFlushDone_);
        break;
      }
      // Counters move after the record is in place, so whoever sees a
      // count also sees its effect.
      case kCheckMetric:
        handleSenderSample(std::move(*checkMetricV));
        checkMetricV.reset();
        st.counter("ChecksMetricSample").Add(1);
        processedMetrics->Inc();
        break;
      case kBucket:
        handleSenderBucket(std::move(*bucketV));
        bucketV.reset();
        st.counter("ChecksHistogramBucketMetricSample").Add(1);
        processedBuckets->Inc();
        break;
      case kMetric: {
        double now = timeNowNano();
        {
          std::lock_guard lock(mu_);
          statsdSampler_->addSample(*metricV, now);
        }
        metricV.reset();
        st.counter("ZepstatsdMetricSample").Add(1);
        processedZsd->Inc();
        break;
      }
      case kEvent:
        addEvent(std::move(*eventV), timeNowNano());
        eventV.reset();
        st.counter("Event").Add(1);
        processedEvents->Inc();
        break;
      case kServiceCheck:
        addServiceCheck(std::move(*serviceCheckV), timeNowNano());
        serviceCheckV.reset();
        st.counter("ServiceCheck").Add(1);
        processedServiceChecks->Inc();
        break;
      case kBatchTs: {
        auto n = static_cast<int64_t>(batchTsV->size());
        {
          std::lock_guard lock(mu_);
          for (const auto& s : *batchTsV) statsdSampler_->addSample(s, s.Timestamp / 1e9);
        }
        metricSamplePool_.PutBatch(std::move(*batchTsV));
        batchTsV.reset();
        st.counter("ZepstatsdMetricSample").Add(n);
        processedZsd->Add(static_cast<double>(n));
        break;
      }
      case kBatch: {
        auto n = static_cast<int64_t>(batchV->size());
        double now = timeNowNano();
        {
          std::lock_guard lock(mu_);
          statsdSampler_->addSamples(*batchV, now);
        }
        metricSamplePool_.PutBatch(std::move(*batchV));
        batchV.reset();
        st.counter("ZepstatsdMetricSample").Add(n);
        processedZsd->Add(static_cast<double>(n));
        break;
      }
      case kScBatch: {
        auto n = static_cast<int64_t>(scBatchV->size());
        double now = timeNowNano();
        for (auto& sc : *scBatchV) addServiceCheck(std::move(sc), now);
        scBatchV.reset();
        st.counter("ServiceCheck").Add(n);
        processedServiceChecks->Add(static_cast<double>(n));
        break;
      }
      case kEvBatch: {
        auto n = static_cast<int64_t>(evBatchV->size());
        double now = timeNowNano();
        for (auto& e : *evBatchV) addEvent(std::move(e), now);
        evBatchV.reset();
        st.counter("Event").Add(n);
        processedEvents->Add(static_cast<double>(n));
        break;
      }
      case kHostname: {
        st.counter("HostnameUpdate").Add(1);
        st.tlmHostnameUpdate->Inc();
        {
          std::lock_guard lock(hostnameMu_);
          hostname_ = *hostnameV;
        }
        changeAllSendersDefaultHostname(*hostnameV);
        hostnameV.reset();
        acknowledge(hostnameUpdateDone_);
        break;
      }
      case kOrch: {
        st.counter("OrchestratorMetadata").Add(1);
        tasks_->Go([this, item = std::move(*orchV)]() mutable {
          auto& s = aggStats();
          util::Error err =
              serializer_ ? serializer_->SendOrchestratorMetadata(std::move(item.msgs), hostname(),
                                                                  std::move(item.clusterID), item.payloadType)
                          : util::Error("orchestrator forwarder is not setup");
          if (err) {
            s.counter("OrchestratorMetadataErrors").Add(1);
            log::Errorf("Error submitting orchestrator data: %s", err);
          }
        });
        orchV.reset();
        break;
      }
      case kEp: {
        st.tlmProcessed->Inc({std::string_view(epV->eventType)});
        handleEventPlatformEvent(std::move(*epV));
        epV.reset();
        break;
      }
      default:
        break;
    }
  }
}

void BufferedAggregator::Stop() {
  if (stopped_.exchange(true)) return;
  if (loop_.joinable()) {
    stopChan_.Send(util::Signal{});
    loop_.join();
  }
  // Nobody reads the queues any more: senders stop waiting on them.
  inputs_->stopped.Close();

  int64_t timeout = cfg_->GetInt("aggregator_stop_timeout");
  if (timeout <= 0) return;
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  tasks_->Go([this, done] {
    Flush(clock_->Now(), true);
    done->TrySend(util::Signal{});
  });
  if (!done->RecvFor(std::chrono::seconds(timeout))) {
    log::Error("flushing data after stop timed out");
  }
}

// ---------------------------------------------------------------------------
// Flushing.

std::vector<std::string> BufferedAggregator::tags(bool withVersion) const {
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

std::pair<metrics::Series, metrics::SketchSeriesList> BufferedAggregator::GetSeriesAndSketches(util::Time before) {
  std::lock_guard lock(mu_);
  auto [series, sketches] = statsdSampler_->flush(floatSeconds(before));
  for (auto& [id, sampler] : checkSamplers_) {
    auto [s, sk] = sampler->flush();
    series.insert(series.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
    sketches.insert(sketches.end(), std::make_move_iterator(sk.begin()), std::make_move_iterator(sk.end()));
  }
  return {std::move(series), std::move(sketches)};
}

metrics::ServiceChecks BufferedAggregator::GetServiceChecks() {
  std::lock_guard lock(mu_);
  metrics::ServiceChecks out;
  out.swap(serviceChecks_);
  return out;
}

metrics::Events BufferedAggregator::GetEvents() {
  std::lock_guard lock(mu_);
  metrics::Events out;
  out.swap(events_);
  return out;
}

void BufferedAggregator::runOrWait(bool wait, std::function<void()> fn) {
  if (wait) {
    fn();
  } else {
    tasks_->Go(std::move(fn));
  }
}

void BufferedAggregator::Flush(util::Time start, bool waitForSerializer) {
  std::lock_guard flushLock(flushMutex_);
  auto [series, sketches] = GetSeriesAndSketches(start);
  sendSketches(start, std::move(sketches), waitForSerializer);
  sendSeries(start, std::move(series), waitForSerializer);
  flushServiceChecks(start, waitForSerializer);
  flushEvents(start, waitForSerializer);
  {
    std::lock_guard lock(mu_);
    metrics::CheckMetricsTelemetryAccumulator acc;
    for (auto& [id, sampler] : checkSamplers_) acc.VisitCheckMetrics(sampler->metrics());
    acc.Flush();
  }
  eventPlatformWarned_.store(false);
}

void BufferedAggregator::sendSketches(util::Time start, metrics::SketchSeriesList sketches, bool waitForSerializer) {
  addFlushCount("Sketches", static_cast<int64_t>(sketches.size()));
  if (sketches.empty()) return;
  runOrWait(waitForSerializer, [this, start, sk = std::move(sketches)]() mutable { pushSketches(start, std::move(sk)); });
}

void BufferedAggregator::pushSketches(util::Time start, metrics::SketchSeriesList sketches) {
  auto& st = aggStats();
  auto n = static_cast<int64_t>(sketches.size());
  log::Debugf("Flushing %d sketches to the forwarder", n);
  st.tagsTlm->updateHugeSketchesTelemetry(sketches);
  util::Error err = serializer_ ? serializer_->SendSketch(std::move(sketches)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing sketch: %v", err);
    st.counter("SketchesFlushErrors").Add(1);
    state = "error";
  }
  addFlushTime("MetricSketchFlushTime", clock_->Now() - start);
  st.counter("SketchesFlushed").Add(n);
  st.tlmFlush->Add(static_cast<double>(n), {"sketches", state});
}

void BufferedAggregator::sendSeries(util::Time start, metrics::Series series, bool waitForSerializer) {
  const double ts = static_cast<double>(wholeSeconds(start));
  const std::string host = hostname();
  {
    // The agent's tags are read before the recurrent-series mutex, which
    // is taken alone.
    const std::vector<std::string> agentTags = tags(false);
    auto& r = recurrentSeries();
    std::lock_guard lock(r.m);
    for (auto& rs : r.series) {
      if (rs->Host.empty()) rs->Host = host;
      if (rs->SourceTypeName.empty()) rs->SourceTypeName = "System";
      metrics::Serie s;
      s.Name = rs->Name;
      s.Host = rs->Host;
      s.MType = rs->MType;
      s.SourceTypeName = rs->SourceTypeName;
      s.Tags = rs->Tags;
      s.Tags.insert(s.Tags.end(), agentTags.begin(), agentTags.end());
      for (const auto& p : rs->Points) s.Points.push_back(metrics::Point{ts, p.Value});
      series.push_back(std::move(s));
    }
  }

  metrics::Serie running;
  running.Name = util::Sprintf("%s.%s.running", metricPrefix_, agentName_);
  running.Points = {metrics::Point{ts, 1}};
  running.Tags = tags(true);
  running.Host = host;
  running.MType = metrics::APIMetricType::Gauge;
  running.SourceTypeName = "System";
  series.push_back(std::move(running));

  metrics::Serie dropped;
  dropped.Name = util::Sprintf("n_o_i_n_d_e_x.%s.%s.payload.dropped", metricPrefix_, agentName_);
  dropped.Points = {metrics::Point{ts, static_cast<double>(payloadDrops_ ? payloadDrops_() : 0)}};
  dropped.Tags = tags(false);
  dropped.Host = host;
  dropped.MType = metrics::APIMetricType::Gauge;
  dropped.SourceTypeName = "System";
  series.push_back(std::move(dropped));

  addFlushCount("Series", static_cast<int64_t>(series.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following metrics:");
    for (const auto& s : series) log::Debugf("%s", s.String());
  }
  runOrWait(waitForSerializer, [this, start, s = std::move(series)]() mutable { pushSeries(start, std::move(s)); });
}

void BufferedAggregator::pushSeries(util::Time start, metrics::Series series) {
  auto& st = aggStats();
  auto n = static_cast<int64_t>(series.size());
  log::Debugf("Flushing %d series to the forwarder", n);
  st.tagsTlm->updateHugeSeriesTelemetry(series);
  util::Error err = serializer_ ? serializer_->SendSeries(std::move(series)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing series: %v", err);
    st.counter("SeriesFlushErrors").Add(1);
    state = "error";
  }
  addFlushTime("ChecksMetricSampleFlushTime", clock_->Now() - start);
  st.counter("SeriesFlushed").Add(n);
  st.tlmFlush->Add(static_cast<double>(n), {"series", state});
}

void BufferedAggregator::flushServiceChecks(util::Time start, bool waitForSerializer) {
  metrics::ServiceChecks checks;
  {
    metrics::ServiceCheck up;
    up.CheckName = util::Sprintf("%s.%s.up", metricPrefix_, agentName_);
    up.Status = metrics::ServiceCheckStatus::OK;
    up.Host = hostname();
    up.Tags = tags(false);
    addServiceCheck(std::move(up), timeNowNano());
  }
  checks = GetServiceChecks();
  addFlushCount("ServiceChecks", static_cast<int64_t>(checks.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following Service Checks:");
    for (const auto& sc : checks) log::Debugf("%s", sc.String());
  }
  runOrWait(waitForSerializer,
            [this, start, c = std::move(checks)]() mutable { sendServiceChecks(start, std::move(c)); });
}

void BufferedAggregator::sendServiceChecks(util::Time start, metrics::ServiceChecks checks) {
  auto& st = aggStats();
  auto n = static_cast<int64_t>(checks.size());
  log::Debugf("Flushing %d service checks to the forwarder", n);
  util::Error err =
      serializer_ ? serializer_->SendServiceChecks(std::move(checks)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing service checks: %v", err);
    st.counter("ServiceCheckFlushErrors").Add(1);
    state = "error";
  }
  addFlushTime("ServiceCheckFlushTime", clock_->Now() - start);
  st.counter("ServiceCheckFlushed").Add(n);
  st.tlmFlush->Add(static_cast<double>(n), {"service_checks", state});
}

void BufferedAggregator::flushEvents(util::Time start, bool waitForSerializer) {
  metrics::Events events = GetEvents();
  if (events.empty()) return;
  addFlushCount("Events", static_cast<int64_t>(events.size()));
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following Events:");
    for (const auto& e : events) log::Debugf("%s", e.String());
  }
  runOrWait(waitForSerializer, [this, start, e = std::move(events)]() mutable { sendEvents(start, std::move(e)); });
}

void BufferedAggregator::sendEvents(util::Time start, metrics::Events events) {
  auto& st = aggStats();
  auto n = static_cast<int64_t>(events.size());
  log::Debugf("Flushing %d events to the forwarder", n);
  util::Error err = serializer_ ? serializer_->SendEvents(std::move(events)) : util::Error("no serializer");
  std::string_view state = "ok";
  if (err) {
    log::Warnf("Error flushing events: %v", err);
    st.counter("EventsFlushErrors").Add(1);
    state = "error";
  }
  addFlushTime("EventFlushTime", clock_->Now() - start);
  st.counter("EventsFlushed").Add(n);
  st.tlmFlush->Add(static_cast<double>(n), {"events", state});
}

// ---------------------------------------------------------------------------
// Start-up signals.

void BufferedAggregator::AddAgentStartupTelemetry(const std::string& agentVersion) {
  metrics::MetricSample s;
  s.Name = util::Sprintf("%s.%s.started", metricPrefix_, agentName_);
  s.Value = 1;
  s.Mtype = metrics::MetricType::Count;
  s.Tags = tags(true);
  s.Host = hostname();
  s.SampleRate = 1;
  s.Timestamp = 0;
  inputs_->send(inputs_->metricIn, std::move(s));
  std::string host = hostname();
  if (!host.empty()) {
    metrics::Event e;
    e.Text = util::Sprintf("Version %s", agentVersion);
    e.SourceTypeName = "System";
    e.Host = host;
    e.EventType = "Agent Startup";
    e.Ts = 0;
    inputs_->send(inputs_->eventIn, std::move(e));
  }
}

}  // namespace kelvane::aggregator
