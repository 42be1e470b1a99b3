// Per-context samplers: each accumulates the samples of one metric context
// between two flushes and turns them into series when flushed.
//
//   metrics::Rate r;
//   r.addSample(sample, 100);
//   r.addSample(later, 110);
//   auto series = r.flush(115);   // one gauge point, or an error
//
// A sampler with nothing to report returns NoSerieError(). Samplers are not
// safe for concurrent use.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/series.h"
#include "pkg/util/error.h"

namespace kelvane::metrics {

using FlushResult = std::expected<std::vector<Serie>, util::Error>;

// The interface of a sampler.
class Metric {
 public:
  virtual ~Metric() = default;
  // Folds one sample into the state; `timestamp` in seconds.
  virtual void addSample(const MetricSample& sample, double timestamp) = 0;
  // The series of the interval, and resets the per-interval state.
  [[nodiscard]] virtual FlushResult flush(double timestamp) = 0;
  // The same, the series appended to `out` rather than made into a list
  // of their own; flush's error, if any.
  virtual util::Error flushInto(double timestamp, std::vector<Serie>& out);
  // True when the sampler keeps state from one flush to the next.
  virtual bool isStateful() const = 0;
};

// The sample rate a sampler applies: a rate that is not in (0, 1] (0, a
// negative rate, a rate above 1 or NaN) counts as 1, so a sample never
// divides by zero nor weighs less than itself.
inline double EffectiveSampleRate(double rate) {
  // Written so that NaN also falls back to 1.
  if (!(rate > 0 && rate <= 1)) return 1;
  return rate;
}

class Gauge final : public Metric {
 public:
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  util::Error flushInto(double timestamp, std::vector<Serie>& out) override;
  bool isStateful() const override { return false; }

  // The last value, and setting it as a sample would: for a caller that
  // keeps the value elsewhere for a while (the statsd time sampler keeps it
  // in the context's entry) and puts it back before the flush.
  double value() const { return gauge_; }
  void set(double value) {
    gauge_ = value;
    sampled_ = true;
  }

 private:
  double gauge_ = 0;
  bool sampled_ = false;
};

class Count final : public Metric {
 public:
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return false; }

 private:
  double value_ = 0;
  bool sampled_ = false;
};

// Sums the sampled values scaled up by their sample rate and reports the
// sum per second of its interval.
class Counter final : public Metric {
 public:
  explicit Counter(int64_t interval) : interval_(interval) {}
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return false; }

  // What a sample adds to the sum.
  static double Scaled(const MetricSample& sample) {
    // The same as the general case for a rate of 1, without the division.
    const double rate = EffectiveSampleRate(sample.SampleRate);
    return rate == 1 ? sample.Value : sample.Value * (1 / rate);
  }
  // The sum so far, and setting it as samples adding up to it would: for a
  // caller that keeps adding to the sum elsewhere for a while (the statsd
  // time sampler keeps it in the context's entry) and puts it back before
  // the flush. The same additions in the same order give the same sum.
  double sum() const { return value_; }
  void setSum(double sum) {
    value_ = sum;
    sampled_ = true;
  }

 private:
  double value_ = 0;
  bool sampled_ = false;
  int64_t interval_;
};

// The per-second change between the last two samples.
class Rate final : public Metric {
 public:
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return true; }

 private:
  double previousSample_ = 0;
  double previousTimestamp_ = 0;
  double sample_ = 0;
  double timestamp_ = 0;
};

// The increase of a running total.
class MonotonicCount final : public Metric {
 public:
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return true; }

 private:
  double previousSample_ = 0;
  double currentSample_ = 0;
  bool sampledSinceLastFlush_ = false;
  bool hasPreviousSample_ = false;
  double value_ = 0;
  bool flushFirstValue_ = false;
};

struct weightSample {
  double value = 0;
  int64_t weight = 0;
};

// Aggregates (max, min, sum, avg, count, median) and percentiles of the
// sampled values.
class Histogram final : public Metric {
 public:
  Histogram(int64_t interval, std::vector<std::string> aggregates, std::vector<int64_t> percentiles);

  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return false; }

  // One value with weight 1 (the rates of a Historate).
  void addWeighted(double value, int64_t weight);

 private:
  std::vector<std::string> aggregates_;
  std::vector<int64_t> percentiles_;
  int64_t interval_;
  std::vector<weightSample> samples_;
  double sum_ = 0;
  int64_t count_ = 0;
};

// A histogram of the rates between consecutive samples.
class Historate final : public Metric {
 public:
  explicit Historate(Histogram histogram) : histogram_(std::move(histogram)) {}
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return true; }

 private:
  Histogram histogram_;
  double previousSample_ = 0;
  double previousTimestamp_ = 0;
  bool sampled_ = false;
};

// The number of distinct raw values.
class Set final : public Metric {
 public:
  void addSample(const MetricSample& sample, double timestamp) override;
  [[nodiscard]] FlushResult flush(double timestamp) override;
  bool isStateful() const override { return false; }

 private:
  std::unordered_set<std::string> values_;
};

// ---- Histogram configuration ------------------------------------------------

// The process-wide aggregates and percentiles every new histogram gets.
struct HistogramConfig {
  std::vector<std::string> aggregates;
  std::vector<int64_t> percentiles;  // whole percents, ascending
};

// "max", "median", "avg", "count".
std::vector<std::string> DefaultHistogramAggregates();

// Parses the texts of `histogram_percentiles` into whole percents, sorted
// ascending. A text that is no number logs "Could not parse '%s' from
// 'histogram_percentiles' (skipping): %s", a value outside [0, 1] logs
// "histogram_percentiles must be between 0 and 1: skipping %f"; both are
// skipped. A valid p becomes the integer part of p * 100 + 0.5.
std::vector<int64_t> ParseHistogramPercentiles(const std::vector<std::string>& texts);

// Stores the process-wide configuration from the configuration texts
// (`histogram_aggregates`, `histogram_percentiles`). Histograms created
// afterwards use it; until it is called they use the defaults ("max",
// "median", "avg", "count" and 0.95).
void SetHistogramConfig(std::vector<std::string> aggregates, const std::vector<std::string>& percentiles);
// Forgets the stored configuration: the next histogram reads the defaults.
void ResetHistogramConfig();
// The configuration new histograms get (stored on first use).
HistogramConfig CurrentHistogramConfig();

// A histogram with the process-wide aggregates and percentiles.
Histogram NewHistogram(int64_t interval);

// The sampler for a metric type, or none for Distribution and unknown
// types. `interval` in seconds is used by Counter and the histograms.
std::unique_ptr<Metric> NewSampler(MetricType type, int64_t interval);

// A sampler in one word, for a table of many contexts: a gauge's state in
// place (its last value, or none since the last flush), any other sampler
// on the heap. A check that reports a cluster's state has hundreds of
// thousands of gauges; they then cost no block of their own, and a flush
// reads them where it finds their keys.
//
// The word: 0 for no sampler; a heap sampler's address, whatever address
// the allocator gives (a multiple of 8: a sampler's alignment leaves its
// three low bits clear); 2 for a gauge without a value, 4 and 6 for a
// gauge of +0 and -0; else, an odd word, a gauge's value. A double takes
// 64 bits, one more than an odd word holds: a value in place is one whose
// exponent's two highest bits differ (magnitudes from 2^-511 to under
// 2^513, all but the tiniest and the hugest), the second of them left
// out. A gauge given any other value moves to a Gauge on the heap, for
// good; the values are kept exactly either way. Only finite values come
// in (as ContextMetrics lets through).
class SamplerSlot {
 public:
  SamplerSlot() = default;
  // A gauge held in place (`inPlace`, the type Gauge) or the sampler of
  // NewSampler; an empty slot for a type NewSampler has none for.
  static SamplerSlot Make(MetricType type, int64_t interval, bool inPlace);
  explicit SamplerSlot(std::unique_ptr<Metric> m) : w_(reinterpret_cast<uint64_t>(m.release())) {}
  SamplerSlot(SamplerSlot&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
  SamplerSlot& operator=(SamplerSlot&& o) noexcept {
    if (this != &o) {
      reset();
      w_ = std::exchange(o.w_, 0);
    }
    return *this;
  }
  ~SamplerSlot() { reset(); }

  explicit operator bool() const { return w_ != 0; }
  // The sampler on the heap; null for a gauge held in place.
  Metric* heap() const { return IsHeapWord(w_) ? reinterpret_cast<Metric*>(w_) : nullptr; }
  bool isStateful() const { return IsHeapWord(w_) && heap()->isStateful(); }
  // `sample.Value` must be finite.
  void addSample(const MetricSample& sample, double timestamp) {
    if (IsHeapWord(w_)) {
      heap()->addSample(sample, timestamp);
    } else if (const uint64_t w = FoldValue(sample.Value)) {
      w_ = w;
    } else {
      moveToHeap(sample, timestamp);
    }
  }
  util::Error flushInto(double timestamp, std::vector<Serie>& out);
  // Asks ahead for what addSample or flushInto will read.
  [[gnu::always_inline]] void prefetch() const {
    if (IsHeapWord(w_)) __builtin_prefetch(heap());
  }

  // The word's reading (for its tests too): whether a word is a heap
  // sampler's address;
  static constexpr bool IsHeapWord(uint64_t w) { return w != 0 && (w & kTagBits) == 0; }
  // the word of a gauge holding `v` in place, or 0 when `v` is not held
  // in place;
  static constexpr uint64_t FoldValue(double v) {
    const auto b = std::bit_cast<uint64_t>(v);
    if ((b << 1) == 0) return b == 0 ? kPositiveZero : kNegativeZero;
    if ((((b >> 62) ^ (b >> 61)) & 1) == 0) return 0;
    return ((b >> 62) << 62) | ((b & kLow61) << 1) | 1;
  }
  // the value of a gauge's word (of FoldValue).
  static constexpr double UnfoldValue(uint64_t w) {
    if ((w & 1) == 0) return w == kNegativeZero ? -0.0 : 0.0;
    const uint64_t top = w >> 62;  // the sign and the exponent's highest bit
    return std::bit_cast<double>((top << 62) | ((~top & 1) << 61) | ((w >> 1) & kLow61));
  }

 private:
  static constexpr uint64_t kTagBits = 7;
  static constexpr uint64_t kUnsampledGauge = 2;
  static constexpr uint64_t kPositiveZero = 4;
  static constexpr uint64_t kNegativeZero = 6;
  static constexpr uint64_t kLow61 = (uint64_t{1} << 61) - 1;
  static_assert(alignof(Metric) > kTagBits);
  // A gauge whose value is not held in place: on the heap from now on.
  void moveToHeap(const MetricSample& sample, double timestamp);
  void reset() {
    if (IsHeapWord(w_)) delete heap();
    w_ = 0;
  }

  uint64_t w_ = 0;
};
static_assert(sizeof(SamplerSlot) == 8);

}  // namespace kelvane::metrics
