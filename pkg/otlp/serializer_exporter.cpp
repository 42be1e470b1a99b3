/*
 * Turns the exporter's settings into a translator and carries metric points from the intakes to
 * the serializer. BatchProcessor gathers points and hands them to SerializerExporter::Enqueue, on
 * size or on a timer. Consumer threads take batches off the queue, and the translator writes each
 * into a SerializerConsumer, whose Flush sends it. The batch processor holds its own mutex while
 * Enqueue takes the exporter's, never the other way round. The exporter must start before the
 * batch processor and stop after it, or batches flushed at the end are dropped.
 */
#include "pkg/otlp/serializer_exporter.h"

#include <chrono>

#include "pkg/metrics/metric_type.h"
#include "pkg/quantile/sketch.h"
#include "pkg/otlp/translator/logger.h"
#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::otlp {
namespace {

// Counted in batches, not points: full of 8192-point batches, the queue holds 40,960,000 points.
constexpr size_t kQueueSize = 5000;
// The consumers share one translator and one serializer and work at the same time, so batches may
// be sent in another order than they were queued.
constexpr int kConsumers = 10;
// Spent series lists kept for the next batches (a batch's list of about
// 9,000 series takes some 4 MB with its strings), those of larger batches
// let go, and all of them after a pause.
constexpr size_t kSpentLists = 4;
constexpr size_t kSpentListMaxSeries = 32768;
constexpr auto kSpentListsIdle = std::chrono::seconds(10);

// An absent or null key leaves `out` as it was, which keeps the caller's default. A string is
// accepted when ParseBoolWords knows it; other types, such as the number 1, are refused.
util::Error ReadBool(const cascara::Map& m, const char* key, bool& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNone()) return {};
  if (const bool* b = it->second.boolean()) {
    out = *b;
    return {};
  }
  if (const std::string* s = it->second.string()) {
    const std::optional<bool> v = util::ParseBoolWords(*s, util::kTrueFalse);
    if (!v) return util::Errorf("'%s' expected type 'bool', got %s", key, it->second.Literal());
    out = *v;
    return {};
  }
  return util::Errorf("'%s' expected type 'bool', got %s", key, it->second.Literal());
}

}  // namespace

// Starts from the defaults in MetricsConfig and overwrites those whose key is present. The first
// unknown key or wrong type ends the reading with an error, so a misspelt setting is not silently
// ignored.
std::expected<MetricsConfig, util::Error> MetricsConfigFrom(const cascara::Map& m) {
  MetricsConfig c;
  auto fail = [](const util::Error& e) {
    return std::unexpected(util::Errorf("error reading %s configuration for %v: %v", "exporters", "serializer", e));
  };
  for (const auto& [k, v] : m) {
    if (k == "report_quantiles") {
      if (auto e = ReadBool(m, "report_quantiles", c.Quantiles)) return fail(e);
    } else if (k == "send_monotonic_counter") {
      if (auto e = ReadBool(m, "send_monotonic_counter", c.SendMonotonic)) return fail(e);
    } else if (k == "resource_attributes_as_tags") {
      if (auto e = ReadBool(m, "resource_attributes_as_tags", c.ResourceAttributesAsTags)) return fail(e);
    } else if (k == "instrumentation_library_metadata_as_tags") {
      if (auto e = ReadBool(m, k.c_str(), c.InstrumentationLibraryMetadataAsTags)) return fail(e);
    } else if (k == "delta_ttl") {
      if (const int64_t* i = v.integer()) c.DeltaTTL = *i;
      else if (const uint64_t* u = v.unsigned_integer()) c.DeltaTTL = static_cast<int64_t>(*u);
      else if (const std::string* s = v.string(); s && !s->empty() && s->find_first_not_of("-0123456789") == std::string::npos) c.DeltaTTL = std::stoll(*s);
      else if (!v.IsNone()) return fail(util::Errorf("'delta_ttl' expected type 'int64', got %s", v.Literal()));
    } else if (k == "histograms") {
      // A null `histograms` counts as absent, and both of its settings keep their defaults.
      if (v.IsNone()) continue;
      const cascara::Map* h = v.map();
      if (!h) return fail(util::Errorf("'histograms' expected a map, got %s", v.Literal()));
      for (const auto& [hk, hv] : *h) {
        if (hk == "mode") {
          // Only the type is checked here; TranslatorFromConfig refuses unknown modes. Unlike the
          // boolean settings, a null is not accepted for the mode.
          if (const std::string* s = hv.string()) c.HistMode = *s;
          else return fail(util::Errorf("'histograms.mode' expected type 'string', got %s", hv.Literal()));
        } else if (hk == "send_count_sum_metrics") {
          if (auto e = ReadBool(*h, "send_count_sum_metrics", c.SendCountSum)) return fail(e);
        } else {
          return fail(util::Errorf("'histograms' has invalid keys: %s", hk));
        }
      }
    } else {
      return fail(util::Errorf("'' has invalid keys: %s", k));
    }
  }
  return c;
}

std::expected<std::unique_ptr<Translator>, util::Error> TranslatorFromConfig(const MetricsConfig& c,
                                                                            std::string fallbackHost) {
  auto wrap = [](const util::Error& e) {
    return std::unexpected(util::Errorf("incorrect OTLP metrics configuration: %w", e));
  };
  if (c.HistMode != "counters" && c.HistMode != "distributions" && c.HistMode != "nobuckets") {
    return wrap(util::Errorf("invalid `mode` %q", c.HistMode));
  }
  std::vector<Option> opts{
      WithFallbackHostnameProvider(
          [h = std::move(fallbackHost)]() -> std::expected<std::string, util::Error> { return h; }),
      WithHistogramMode(c.HistMode), WithDeltaTTL(c.DeltaTTL)};
  if (c.SendCountSum) opts.push_back(WithCountSumMetrics());
  if (c.Quantiles) opts.push_back(WithQuantiles());
  if (c.ResourceAttributesAsTags) opts.push_back(WithResourceAttributesAsTags());
  if (c.InstrumentationLibraryMetadataAsTags) opts.push_back(WithInstrumentationLibraryMetadataAsTags());
  // One of the two modes is always passed: monotonic sums as deltas when SendMonotonic is set,
  // their raw values otherwise.
  opts.push_back(WithNumberMode(c.SendMonotonic ? "cumulative_to_delta" : "raw_value"));
  auto tr = Translator::New(opts);
  if (!tr) return wrap(tr.error());
  return std::move(*tr);
}

// ---- the consumer -------------------------------------------------------------

void SerializerConsumer::ConsumeTimeSeries(const std::string& name, MetricDataType type, uint64_t ts, double value,
                                           std::vector<std::string> tags, const std::string& host) {
  // A spent series has every field overwritten, as a new one would have it.
  metrics::Serie& s = filled_ < series.size() ? series[filled_] : series.emplace_back();
  ++filled_;
  s.Name = name;
  s.Tags = std::move(tags);
  s.Host = host;
  s.Device.clear();
  s.MType = type == MetricDataType::Count ? metrics::APIMetricType::Count : metrics::APIMetricType::Gauge;
  s.Points.clear();
  // `ts` is in nanoseconds and the integer division drops the fraction: 1,700,000,000,900,000,000
  // becomes 1,700,000,000 seconds.
  s.Points.push_back({static_cast<double>(ts / 1'000'000'000ULL), value});
  s.Interval = 1;
  s.SourceTypeName.clear();
  s.ContextKey = 0;
  s.NameSuffix.clear();
}

// Lends out the tag vector of the entry that the next ConsumeTimeSeries will fill, so its memory
// is used again once the tags are moved back in. It is not cleared here: the caller may find old
// tags in it and has to overwrite or remove them.
std::vector<std::string> SerializerConsumer::TagList() {
  if (filled_ < series.size()) return std::move(series[filled_].Tags.Own());
  return {};
}

void SerializerConsumer::ConsumeSketch(const std::string& name, uint64_t ts, const quantile::Sketch& sketch,
                                       const std::vector<std::string>& tags, const std::string& host) {
  metrics::SketchSeries s;
  s.Name = name;
  s.Tags = tags;
  s.Host = host;
  s.Interval = 1;
  // The point gets its own copy of the sketch, as the caller's is only borrowed for this call.
  s.Points.push_back({std::make_shared<quantile::Sketch>(sketch), static_cast<int64_t>(ts / 1'000'000'000ULL)});
  sketches.push_back(std::move(s));
}

util::Error SerializerConsumer::Flush(serializer::MetricSerializer& s) {
  // Cuts off what an earlier batch left behind. With a reused list of 9,000 series and 200 filled,
  // the other 8,800 would otherwise be sent again.
  series.resize(filled_);
  filled_ = 0;
  // When the sketches fail, the series of the batch are not sent either.
  if (util::Error err = s.SendSketch(std::move(sketches))) return err;
  return s.SendSeriesReturning(series);
}

// With env=prod on the resource, a point tagged env=dev, pod=a ends up with env=prod, pod=a. If
// the resource itself repeats a key, its last value wins, because the later one finds and replaces
// the earlier.
void AddResourceAttributesToPoints(Metrics& md) {
  for (auto& rm : md.resources) {
    if (rm.resource.empty()) continue;
    auto enrich = [&](Attributes& attrs) {
      for (const KeyValue& r : rm.resource) {
        bool replaced = false;
        for (KeyValue& kv : attrs) {
          if (kv.key == r.key) {
            kv.value = r.value;
            replaced = true;
          }
        }
        if (!replaced) attrs.push_back(r);
      }
    };
    for (auto& sm : rm.scopes) {
      for (auto& m : sm.metrics) {
        for (auto& p : m.numbers) enrich(p.attributes);
        for (auto& p : m.histograms) enrich(p.attributes);
      }
    }
  }
}

// ---- the exporter -------------------------------------------------------------

SerializerExporter::SerializerExporter(std::unique_ptr<Translator> tr, serializer::MetricSerializer* s,
                                       bool resourceAttrs, Telemetry* tel)
    : tr_(std::move(tr)), s_(s), resourceAttrs_(resourceAttrs), tel_(tel) {}

SerializerExporter::~SerializerExporter() { Stop(); }

// When a thread cannot start, those already running stay in threads_, and Stop has to be called to
// join them.
util::Error SerializerExporter::Start() {
  for (int i = 0; i < kConsumers; ++i) {
    auto t = util::TryStartThread(util::Sprintf("otlp-export-%d", i), [this] { consume(); });
    if (!t) return t.error();
    threads_.push_back(std::move(*t));
  }
  return {};
}

bool SerializerExporter::Enqueue(Metrics batch, size_t points) {
  // Done before taking the lock, so consumers are not held up while attributes are copied.
  if (resourceAttrs_) AddResourceAttributesToPoints(batch);
  util::MutexLock lock(mu_);
  // A stopping exporter refuses batches in the same way as a full queue, with the same log line
  // and count.
  if (stopping_ || queue_.size() >= kQueueSize) {
    Log(structlog::Level::Error, "Dropping data because sending_queue is full. Try increasing queue_size.",
        {structlog::Uint64("dropped_items", points)});
    if (tel_) tel_->enqueueFailedMetricPoints.fetch_add(points);
    return false;
  }
  queue_.emplace_back(std::move(batch), points);
  cv_.NotifyOne();
  return true;
}

util::Error SerializerExporter::ConsumeMetrics(const Metrics& md) { return consumeMetrics(md, md.Points()); }

// Holds mu_ only to borrow a spent list and to give it back; translating and sending run unlocked,
// so consumers do not wait for each other.
util::Error SerializerExporter::consumeMetrics(const Metrics& md, size_t points) {
  metrics::Series spent;
  {
    util::MutexLock lock(mu_);
    if (!spent_.empty()) {
      spent = std::move(spent_.back());
      spent_.pop_back();
    }
  }
  SerializerConsumer c(std::move(spent));
  // Only saves reallocations: the list still grows if the batch yields more series than points.
  c.series.reserve(points);
  util::Error err = tr_->MapMetrics(md, c);
  util::Error flushErr;
  // After a translation error nothing is sent, not even the series already collected.
  if (!err) flushErr = c.Flush(*s_);
  // Measured by capacity, since that is the memory kept: a list with room for 40,000 series is let
  // go even if it now holds 100. This comes before the error returns, so a failed batch gives its
  // list back too.
  if (c.series.capacity() <= kSpentListMaxSeries) {
    util::MutexLock lock(mu_);
    if (spent_.size() < kSpentLists) spent_.push_back(std::move(c.series));
    lastSpent_ = std::chrono::steady_clock::now();
  }
  if (err) return err;
  if (flushErr) return util::Errorf("failed to flush metrics: %w", flushErr);
  return {};
}

void SerializerExporter::consume() {
  for (;;) {
    Metrics md;
    size_t points = 0;
    {
      util::MutexLock lock(mu_);
      auto ready = [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); };
      // Without spent lists there is nothing to free, so no deadline is needed. A consumer that
      // gives a list back comes round to this test next, so at least that one waits with a
      // deadline.
      if (spent_.empty()) {
        cv_.Wait(lock, ready);
      } else if (!cv_.WaitUntil(lock, lastSpent_ + kSpentListsIdle, ready)) {
        // Another consumer may have given a list back meanwhile: the lists
        // go only once none came back for the whole idle time.
        if (std::chrono::steady_clock::now() - lastSpent_ < kSpentListsIdle) continue;
        // Moved out so that the lists are freed after the unlock below, not while other threads
        // wait for mu_.
        std::vector<metrics::Series> idle = std::move(spent_);
        spent_.clear();
        lock.Unlock();
        continue;
      }
      // The wait ends on a batch or on stopping, so an empty queue here means stopping. While
      // batches remain they are still sent, which lets Stop drain the queue.
      if (queue_.empty()) return;
      md = std::move(queue_.front().first);
      points = queue_.front().second;
      queue_.pop_front();
    }
    if (util::Error err = consumeMetrics(md, points)) {
      Log(structlog::Level::Error, "Exporting failed. Dropping data.",
          {structlog::String("error", err.message()), structlog::Uint64("dropped_items", points)});
      if (tel_) tel_->sendFailedMetricPoints.fetch_add(points);
    } else if (tel_) {
      tel_->sentMetricPoints.fetch_add(points);
    }
  }
}

// Blocks until the consumers have sent or dropped what is queued. A repeated call finds no threads
// left to join.
void SerializerExporter::Stop() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// ---- the batch processor --------------------------------------------------------

BatchProcessor::BatchProcessor(SerializerExporter* next, size_t sendSize, std::chrono::milliseconds timeout)
    : next_(next), sendSize_(sendSize), timeout_(timeout) {}

// Stop may still flush into next_, which is not owned, so the exporter has to outlive this object.
BatchProcessor::~BatchProcessor() { Stop(); }

util::Error BatchProcessor::Start() {
  auto t = util::TryStartThread("otlp-batch", [this] {
    // The lock is held except while waiting. Only stopping ends a wait early, so a flush by size
    // does not restart the interval: points arriving just after one may go on well before 200 ms.
    util::MutexLock lock(mu_);
    while (!stopping_) {
      (void)cv_.WaitFor(lock, timeout_, [&]() REQUIRES(mu_) { return stopping_; });
      if (pendingPoints_ > 0 || !pending_.resources.empty()) flushLocked();
    }
  });
  if (!t) return t.error();
  timer_ = std::move(*t);
  return {};
}

void BatchProcessor::flushLocked() {
  Metrics out = std::move(pending_);
  // Puts the moved-from batch back into a known empty state before more points are appended.
  pending_ = Metrics{};
  const size_t points = pendingPoints_;
  pendingPoints_ = 0;
  (void)next_->Enqueue(std::move(out), points);
}

// True means the points were taken in, not that they were sent: the exporter may still drop the
// batch, and it does the counting.
bool BatchProcessor::Consume(Metrics batch, size_t n) {
  util::MutexLock lock(mu_);
  if (stopping_) return false;
  pending_.Append(std::move(batch));
  pendingPoints_ += n;
  // Batches are not split: 8,000 pending points plus 500 go on as one batch of 8,500.
  if (pendingPoints_ >= sendSize_) flushLocked();
  return true;
}

void BatchProcessor::Stop() {
  {
    util::MutexLock lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (timer_.joinable()) timer_.join();
  util::MutexLock lock(mu_);
  // Catches what the timer thread did not flush, for instance when it was never started.
  if (!pending_.resources.empty()) flushLocked();
}

}  // namespace kelvane::otlp
