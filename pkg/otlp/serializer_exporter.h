// The last stage of the OTLP metrics pipeline: the batch processor (a batch
// goes on at 8192 points or every 200 ms) and the serializer exporter (a
// queue of 5000 batches drained by 10 consumers, no retry), which
// translates each batch into series and sketches and sends them through
// the agent's metric serializer, sketches first.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/metrics/series.h"
#include "pkg/otlp/module.h"
#include "pkg/otlp/translator/translator.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/mutex.h"

namespace kelvane::otlp {

struct MetricsConfig {
  bool Quantiles = true;
  bool SendMonotonic = true;
  int64_t DeltaTTL = 3600;
  bool ResourceAttributesAsTags = false;
  bool InstrumentationLibraryMetadataAsTags = false;
  std::string HistMode = "distributions";
  bool SendCountSum = false;
};

// The exporter's `metrics` settings; unknown keys and wrong types refused.
std::expected<MetricsConfig, util::Error> MetricsConfigFrom(const cascara::Map& m);
// "incorrect OTLP metrics configuration: %w" on a refused setting.
std::expected<std::unique_ptr<Translator>, util::Error> TranslatorFromConfig(const MetricsConfig& c,
                                                                            std::string fallbackHost);

// Collects one batch's series and sketches.
class SerializerConsumer final : public Consumer {
 public:
  SerializerConsumer() = default;
  // Fills `spent`, a list an earlier Flush got back, again: its series, tag
  // lists and strings are overwritten rather than made anew.
  explicit SerializerConsumer(metrics::Series spent) : series(std::move(spent)) {}

  void ConsumeTimeSeries(const std::string& name, MetricDataType type, uint64_t ts, double value,
                         std::vector<std::string> tags, const std::string& host) override;
  std::vector<std::string> TagList() override;
  void ConsumeSketch(const std::string& name, uint64_t ts, const quantile::Sketch& sketch,
                     const std::vector<std::string>& tags, const std::string& host) override;
  // SendSketch, then (when that worked) SendSeries; both also when empty.
  // `series` holds the serializer's spent list afterwards.
  util::Error Flush(serializer::MetricSerializer& s);

  metrics::Series series;
  metrics::SketchSeriesList sketches;

 private:
  size_t filled_ = 0;  // series[0, filled_) are this batch's
};

// Copies each resource's attributes onto the points of its gauges, sums
// and histograms (the resource's value wins); summaries are left alone.
void AddResourceAttributesToPoints(Metrics& md);

class SerializerExporter {
 public:
  SerializerExporter(std::unique_ptr<Translator> tr, serializer::MetricSerializer* s, bool resourceAttrs,
                     Telemetry* tel);
  ~SerializerExporter();
  util::Error Start();
  // False when the queue is full (the batch is dropped with a log line);
  // `points` is batch.Points().
  bool Enqueue(Metrics batch, size_t points);
  // Translates one batch and sends it; the consumers' work.
  util::Error ConsumeMetrics(const Metrics& md);
  void Stop();
  const Translator& translator() const { return *tr_; }

 private:
  void consume();
  util::Error consumeMetrics(const Metrics& md, size_t points);

  std::unique_ptr<Translator> tr_;
  serializer::MetricSerializer* s_;
  const bool resourceAttrs_;
  Telemetry* tel_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::pair<Metrics, size_t>> queue_ GUARDED_BY(mu_);  // with its points
  // Series lists the serializer gave back, filled again by the next
  // batches; let go after a while without batches.
  std::vector<metrics::Series> spent_ GUARDED_BY(mu_);
  // When a list last came back: the lists are freed once that is 10 s old.
  std::chrono::steady_clock::time_point lastSpent_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The batch processor in front of the exporter.
class BatchProcessor final : public MetricsSink {
 public:
  explicit BatchProcessor(SerializerExporter* next, size_t sendSize = 8192,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(200));
  ~BatchProcessor() override;
  util::Error Start();
  using MetricsSink::Consume;
  bool Consume(Metrics batch, size_t points) override;
  // Sends what is pending and stops the timer.
  void Stop();

 private:
  void flushLocked() REQUIRES(mu_);

  SerializerExporter* next_;
  const size_t sendSize_;
  const std::chrono::milliseconds timeout_;
  util::Mutex mu_;
  util::CondVar cv_;
  Metrics pending_ GUARDED_BY(mu_);
  size_t pendingPoints_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread timer_;
};

}  // namespace kelvane::otlp
