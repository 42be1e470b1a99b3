#include "pkg/zepstatsd/batcher.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/zepstatsd/enrich.h"

namespace kelvane::zepstatsd {
namespace {

std::atomic<std::shared_ptr<telemetry::Histogram>>& ChannelLatency() {
  static std::atomic<std::shared_ptr<telemetry::Histogram>> h{telemetry::NewHistogramNoOp()};
  return h;
}

// Raised when the histogram above is replaced.
std::atomic<uint32_t> channelLatencyVersion{0};

// The time since `start` of a hand-over to the aggregator.
void ObserveSince(std::chrono::steady_clock::time_point start, std::string_view messageType) {
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ChannelLatency().load()->Observe(static_cast<double>(took.count()), {messageType});
}

template <class T>
void TimedSend(aggregator::AggregatorInputs& in, util::Chan<T>& ch, T value, std::string_view messageType) {
  const auto start = std::chrono::steady_clock::now();
  in.send(ch, std::move(value));
  ObserveSince(start, messageType);
}

}  // namespace

void initChannelLatency(const std::optional<std::vector<double>>& buckets) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto h = telemetry::NewHistogram("zepstatsd", "channel_latency", {"message_type"},
                                     "Time in millisecond to push metrics to the aggregator input buffer",
                                     buckets.value_or(std::vector<double>{100, 250, 500, 1000, 10000}));
    if (h) {
      ChannelLatency().store(*h);
      channelLatencyVersion.fetch_add(1, std::memory_order_release);
    }
  });
}

void batcher::observeMetricsSince(std::chrono::steady_clock::time_point start) {
  // The "metrics" child, looked up once per histogram rather than by its
  // label at every hand-over.
  if (const uint32_t v = channelLatencyVersion.load(std::memory_order_acquire);
      metricsLatency_ == nullptr || v != metricsLatencyVersion_) {
    metricsLatency_ = ChannelLatency().load()->WithValues({"metrics"});
    metricsLatencyVersion_ = v;
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  metricsLatency_->Observe(static_cast<double>(took.count()));
}

batcher::batcher(aggregator::BufferedAggregator& agg) : batcher(agg.inputs(), agg.GetMetricSamplePool()) {
  direct_ = &agg;
  hints_.assign(samples_.size(), nullptr);
}

batcher::batcher(std::shared_ptr<aggregator::AggregatorInputs> inputs, metrics::MetricSamplePool pool)
    : inputs_(std::move(inputs)), metricSamplePool_(std::move(pool)) {
  samples_ = metricSamplePool_.GetBatch();
  if (samples_.empty()) samples_.resize(aggregator::kMetricSamplePoolBatchSize);
}

void batcher::appendSample(const metrics::MetricSample& sample) {
  if (samplesCount_ == samples_.size()) setAsideFullBatch();
  if (direct_ != nullptr) hints_[samplesCount_] = nullptr;
  samples_[samplesCount_] = sample;
  ++samplesCount_;
}

namespace {

void PrefetchBytesForWrite(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(c + off, 1, 3);
}

}  // namespace

void batcher::appendSampleSwap(metrics::MetricSample& sample) {
  if (samplesCount_ == samples_.size()) setAsideFullBatch();
  if (direct_ != nullptr) hints_[samplesCount_] = nullptr;
  swapSamples(samples_[samplesCount_], sample);
  ++samplesCount_;
  // The caller refills what it got back from this slot; the next slots'
  // strings were last written a while ago, most often on another core.
  // Ask for them early: the slot after next, then the next slot's tag
  // list and name, which the caller gets back on its next call.
  if (samplesCount_ + 1 < samples_.size()) {
    PrefetchBytesForWrite(&samples_[samplesCount_ + 1], sizeof(metrics::MetricSample));
  }
  if (samplesCount_ < samples_.size()) {
    const metrics::MetricSample& next = samples_[samplesCount_];
    PrefetchBytesForWrite(next.Tags.data(), next.Tags.size() * sizeof(std::string));
    if (next.Name.capacity() > 15) PrefetchBytesForWrite(next.Name.data(), next.Name.size());
  }
}

void batcher::appendCompact(const Compact& c, const std::shared_ptr<const void>& owner, double value,
                            std::string_view rawValue) {
  if (samplesCount_ == samples_.size()) setAsideFullBatch();
  if (batchOwner_.get() != owner.get()) {
    if (batchOwner_) setAsideBatch();
    batchOwner_ = owner;
  }
  if (direct_ != nullptr) hints_[samplesCount_] = c.hint;
  metrics::MetricSample& s = samples_[samplesCount_];
  ++samplesCount_;
  // The slots were last written on the aggregator's core, which gave the
  // batch back: the first line of one a few ahead is asked for.
  constexpr size_t kWriteAhead = 4;
  if (samplesCount_ + kWriteAhead < samples_.size()) {
    __builtin_prefetch(&samples_[samplesCount_ + kWriteAhead], 1, 3);
  }
  // Only the record's first cache line is written (and the raw value of a
  // set): the rest is the description's (see metrics::MetricSample::Desc).
  s.Desc = c.desc;
  s.ContextKey = c.contextKey;
  s.Value = value;
  s.Mtype = c.mtype;
  s.SampleRate = c.sampleRate;
  s.Timestamp = c.timestamp;
  s.FlushFirstValue = c.flushFirstValue;
  if (c.mtype == metrics::MetricType::Set) s.RawValue.assign(rawValue);
}

bool batcher::addDirectly() {
  // Not while queued batches wait: the samples keep their order.
  if (direct_ == nullptr || !ready_.empty() || samplesCount_ == 0) return false;
  const auto start = std::chrono::steady_clock::now();
  if (!direct_->AddStatsdSamples(samples_.data(), samplesCount_, hints_.data())) return false;
  // Observed as a queued burst's hand-over is.
  observeMetricsSince(start);
  metrics::ResetForReuse(std::span(samples_.data(), samplesCount_));
  samplesCount_ = 0;
  batchOwner_.reset();
  if (samples_.size() < kDirectBatch) samples_.resize(kDirectBatch);
  if (hints_.size() < samples_.size()) hints_.resize(samples_.size(), nullptr);
  return true;
}

void batcher::setAsideBatch() {
  if (addDirectly()) return;
  // The aggregator reads the whole batch: only the filled part goes.
  if (samplesCount_ < samples_.size()) samples_.resize(samplesCount_);
  if (batchOwner_) samples_.front().DescOwner = std::move(batchOwner_);
  ready_.push_back(std::move(samples_));
  samplesCount_ = 0;
  samples_ = metricSamplePool_.GetBatch();
  if (samples_.empty()) samples_.resize(aggregator::kMetricSamplePoolBatchSize);
  if (direct_ != nullptr && hints_.size() < samples_.size()) hints_.resize(samples_.size(), nullptr);
  // The first lines of the first slots, for appendCompact.
  for (size_t i = 0; i < 4 && i < samples_.size(); ++i) __builtin_prefetch(&samples_[i], 1, 3);
}

void batcher::setAsideFullBatch() {
  setAsideBatch();
  if (ready_.size() >= kBurst) sendReady();
}

void batcher::sendReady() {
  if (ready_.empty()) return;
  // One hand-over for the whole burst: the aggregator wakes once and finds
  // the batches queued behind the first.
  const auto start = std::chrono::steady_clock::now();
  inputs_->sendAll(inputs_->bufferedMetricIn, std::span(ready_));
  observeMetricsSince(start);
  ready_.clear();
}

void batcher::appendEvent(metrics::Event event) { events_.push_back(std::move(event)); }

void batcher::appendServiceCheck(metrics::ServiceCheck serviceCheck) {
  serviceChecks_.push_back(std::move(serviceCheck));
}

void batcher::flushSamples() {
  if (samplesCount_ > 0) setAsideBatch();
  sendReady();
}

void batcher::flush() {
  flushSamples();
  if (!events_.empty()) {
    TimedSend(*inputs_, inputs_->bufferedEventIn, std::move(events_), "events");
    events_ = {};
  }
  if (!serviceChecks_.empty()) {
    TimedSend(*inputs_, inputs_->bufferedServiceCheckIn, std::move(serviceChecks_), "service_checks");
    serviceChecks_ = {};
  }
}

}  // namespace kelvane::zepstatsd
