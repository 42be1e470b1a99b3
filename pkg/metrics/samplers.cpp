/*
 * Turns raw metric samples into flushed series, with one sampler class per aggregation rule.
 * Samples accumulate in a sampler through addSample, and flush or flushInto then reduces them to
 * one-point series and resets the state for the next interval. A sampler with nothing to report
 * returns the shared no-serie error, which callers can tell from a real failure. Histograms take
 * their aggregates and percentiles from a process-wide configuration guarded by a mutex, read when
 * the sampler is created. SamplerSlot packs a sampler into one word, so that a plain gauge can do
 * without a heap object.
 */
#include "pkg/metrics/samplers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::metrics {

namespace {

// Fills in just the point, type and suffix; name, host and tags stay at their defaults for the
// caller to set.
Serie OnePoint(double ts, double value, APIMetricType type, std::string suffix = {}) {
  Serie s;
  s.Points.push_back(Point{ts, value});
  s.MType = type;
  s.NameSuffix = std::move(suffix);
  return s;
}

FlushResult Single(double ts, double value, APIMetricType type) {
  std::vector<Serie> out;
  out.push_back(OnePoint(ts, value, type));
  return out;
}

std::unexpected<util::Error> NoSerie() { return std::unexpected(NoSerieError()); }

}  // namespace

// Default for samplers without a direct path: it goes through flush and appends the result. On an
// error out is left untouched, and series already in it are kept either way.
util::Error Metric::flushInto(double timestamp, std::vector<Serie>& out) {
  FlushResult flushed = flush(timestamp);
  if (!flushed) return flushed.error();
  for (auto& s : *flushed) out.push_back(std::move(s));
  return {};
}

// ---- Gauge, Count, Counter, Set -------------------------------------------------

void Gauge::addSample(const MetricSample& sample, double) {
  gauge_ = sample.Value;
  sampled_ = true;
}

FlushResult Gauge::flush(double timestamp) {
  if (!sampled_) return NoSerie();
  double v = gauge_;
  gauge_ = 0;
  sampled_ = false;
  return Single(timestamp, v, APIMetricType::Gauge);
}

// Same result and reset as flush, but the serie goes straight into out without a temporary vector.
// The two must be changed together.
util::Error Gauge::flushInto(double timestamp, std::vector<Serie>& out) {
  if (!sampled_) return NoSerieError();
  double v = gauge_;
  gauge_ = 0;
  sampled_ = false;
  out.push_back(OnePoint(timestamp, v, APIMetricType::Gauge));
  return {};
}

void Count::addSample(const MetricSample& sample, double) {
  value_ += sample.Value;
  sampled_ = true;
}

FlushResult Count::flush(double timestamp) {
  if (!sampled_) return NoSerie();
  double v = value_;
  value_ = 0;
  sampled_ = false;
  return Single(timestamp, v, APIMetricType::Count);
}

void Counter::addSample(const MetricSample& sample, double) {
  value_ += Scaled(sample);
  sampled_ = true;
}

FlushResult Counter::flush(double timestamp) {
  if (!sampled_) return NoSerie();
  // The scaled total becomes a per-second rate: 50 over an interval of 10 is reported as 5.
  double v = value_ / static_cast<double>(interval_);
  value_ = 0;
  sampled_ = false;
  return Single(timestamp, v, APIMetricType::Rate);
}

// Duplicates collapse on insertion, so the flushed value is the number of distinct raw values.
void Set::addSample(const MetricSample& sample, double) { values_.insert(sample.RawValue); }

FlushResult Set::flush(double timestamp) {
  if (values_.empty()) return NoSerie();
  double n = static_cast<double>(values_.size());
  values_ = {};
  return Single(timestamp, n, APIMetricType::Gauge);
}

// ---- Rate -----------------------------------------------------------------------

void Rate::addSample(const MetricSample& sample, double timestamp) {
  // A zero timestamp means no sample is held. Right after a flush it is zero, so the previous pair
  // that the flush saved is not overwritten by an empty one.
  if (timestamp_ != 0) {
    previousSample_ = sample_;
    previousTimestamp_ = timestamp_;
  }
  sample_ = sample.Value;
  timestamp_ = timestamp;
}

// Uses the two latest samples, or the last flushed one and a single new one. With 10 at time 100
// and 40 at time 110 the value is 30 / 10 = 3, stamped 110, the time of the sample and not of the
// flush.
FlushResult Rate::flush(double) {
  if (previousTimestamp_ == 0 || timestamp_ == 0) return NoSerie();
  if (timestamp_ == previousTimestamp_) {
    return std::unexpected(util::Error("Rate was sampled twice at the same timestamp, can't compute a rate"));
  }
  double value = (sample_ - previousSample_) / (timestamp_ - previousTimestamp_);
  double ts = timestamp_;
  // The state moves on before the sign check, so after a counter reset the next rate starts from
  // the new, lower sample instead of failing again.
  previousSample_ = sample_;
  previousTimestamp_ = timestamp_;
  sample_ = 0;
  timestamp_ = 0;
  if (value < 0) {
    return std::unexpected(
        util::Error("Rate value is negative, discarding it (the underlying counter may have been reset)"));
  }
  return Single(ts, value, APIMetricType::Gauge);
}

// ---- MonotonicCount -----------------------------------------------------------------

void MonotonicCount::addSample(const MetricSample& sample, double) {
  // Only a second sample within the interval shifts the current one into previous; after a flush
  // that has already been done, and currentSample_ is zero.
  if (sampledSinceLastFlush_) {
    previousSample_ = currentSample_;
    currentSample_ = sample.Value;
    hasPreviousSample_ = true;
  } else {
    currentSample_ = sample.Value;
    sampledSinceLastFlush_ = true;
  }
  flushFirstValue_ = sample.FlushFirstValue;
  if (hasPreviousSample_ || flushFirstValue_) {
    double d = currentSample_ - previousSample_;
    // Without flushFirstValue_ a drop adds nothing but still becomes the new base: 10, 15, 12, 20
    // gives 5 + 8 = 13.
    if (d >= 0) {
      value_ += d;
    } else if (flushFirstValue_) {
      // The running total was reset: what it holds now is new.
      value_ = currentSample_;
    }
  }
}

FlushResult MonotonicCount::flush(double timestamp) {
  if (!sampledSinceLastFlush_ || !(hasPreviousSample_ || flushFirstValue_)) return NoSerie();
  double v = value_;
  // The last running total is the base for the next interval, so growth between two flushes is not
  // lost: 20 before the flush and 25 after it count as 5.
  previousSample_ = currentSample_;
  currentSample_ = 0;
  value_ = 0;
  sampledSinceLastFlush_ = false;
  hasPreviousSample_ = true;
  flushFirstValue_ = false;
  return Single(timestamp, v, APIMetricType::Count);
}

// ---- Histogram ------------------------------------------------------------------------

Histogram::Histogram(int64_t interval, std::vector<std::string> aggregates, std::vector<int64_t> percentiles)
    : aggregates_(std::move(aggregates)), percentiles_(std::move(percentiles)), interval_(interval) {}

void Histogram::addSample(const MetricSample& sample, double) {
  // The weight is the whole number of values the sample stands for; the
  // sum uses the same weight so that sum / count stays the mean.
  double rate = EffectiveSampleRate(sample.SampleRate);
  // The cast cuts the fraction, so a rate of 0.3 gives a weight of 3. A rate above 1 would give 0,
  // hence the minimum of 1.
  auto weight = static_cast<int64_t>(1 / rate);
  if (weight < 1) weight = 1;
  addWeighted(sample.Value, weight);
}

void Histogram::addWeighted(double value, int64_t weight) {
  samples_.push_back(weightSample{value, weight});
  sum_ += value * static_cast<double>(weight);
  count_ += weight;
}

FlushResult Histogram::flush(double timestamp) {
  if (samples_.empty()) return NoSerie();
  // Min, max, median and percentiles below all rely on this ascending order.
  std::sort(samples_.begin(), samples_.end(),
            [](const weightSample& a, const weightSample& b) { return a.value < b.value; });

  std::vector<Serie> out;
  for (const auto& agg : aggregates_) {
    if (agg == "max") {
      out.push_back(OnePoint(timestamp, samples_.back().value, APIMetricType::Gauge, ".max"));
    } else if (agg == "min") {
      out.push_back(OnePoint(timestamp, samples_.front().value, APIMetricType::Gauge, ".min"));
    } else if (agg == "sum") {
      out.push_back(OnePoint(timestamp, sum_, APIMetricType::Gauge, ".sum"));
    } else if (agg == "avg") {
      out.push_back(OnePoint(timestamp, sum_ / static_cast<double>(count_), APIMetricType::Gauge, ".avg"));
    } else if (agg == "count") {
      out.push_back(OnePoint(timestamp, static_cast<double>(count_) / static_cast<double>(interval_),
                             APIMetricType::Rate, ".count"));
    } else if (agg == "median") {
      // Finds the value at the middle of the weights without expanding them. Value 1 with weight 1
      // and value 5 with weight 3 give a threshold of 1; running goes 1, then 4, so the median is
      // 5. For an even count it is the lower middle value.
      int64_t threshold = (count_ - 1) / 2;
      double median = 0;
      int64_t running = 0;
      for (const auto& s : samples_) {
        running += s.weight;
        if (running > threshold) {
          median = s.value;
          break;
        }
      }
      out.push_back(OnePoint(timestamp, median, APIMetricType::Gauge, ".median"));
    } else {
      log::Infof("Configured aggregate '%s' is not implemented, skipping", agg);
    }
  }

  if (!percentiles_.empty()) {
    // One pass serves every percentile, which works only if percentiles_ is ascending;
    // ParseHistogramPercentiles sorts for this reason.
    std::vector<double> values(percentiles_.size(), 0);
    size_t next = 0;
    int64_t running = 0;
    for (const auto& s : samples_) {
      if (next >= percentiles_.size()) break;
      running += s.weight;
      // A loop, because one heavy sample may satisfy several percentiles. With a count of 10, the
      // 95th needs running > (950 - 1) / 100 = 9, so it takes the tenth value.
      while (next < percentiles_.size() && running > (percentiles_[next] * count_ - 1) / 100) {
        values[next] = s.value;
        next++;
      }
    }
    for (size_t i = 0; i < percentiles_.size(); i++) {
      out.push_back(OnePoint(timestamp, values[i], APIMetricType::Gauge, util::Sprintf(".%dpercentile", percentiles_[i])));
    }
  }

  samples_ = {};
  sum_ = 0;
  count_ = 0;
  return out;
}

// ---- Historate ---------------------------------------------------------------------------

void Historate::addSample(const MetricSample& sample, double timestamp) {
  // Two samples at the same time have no rate between them; dividing by
  // the zero time step would put an infinite value into the histogram.
  if (previousTimestamp_ != 0 && timestamp != previousTimestamp_) {
    histogram_.addWeighted((sample.Value - previousSample_) / (timestamp - previousTimestamp_), 1);
    sampled_ = true;
  }
  // The first sample only sets the base. It survives a flush that reports no serie, so a later
  // sample can still pair with it.
  previousSample_ = sample.Value;
  previousTimestamp_ = timestamp;
}

// A successful flush also drops the base, so the next interval needs two samples of its own before
// it yields a rate.
FlushResult Historate::flush(double timestamp) {
  if (!sampled_) return NoSerie();
  previousSample_ = 0;
  previousTimestamp_ = 0;
  sampled_ = false;
  return histogram_.flush(timestamp);
}

// ---- Histogram configuration ----------------------------------------------------------------

namespace {

std::mutex& ConfigMu() {
  static std::mutex mu;
  return mu;
}

// Empty until set or first read. The reference may be used only while ConfigMu is held.
std::optional<HistogramConfig>& StoredConfig() {
  static std::optional<HistogramConfig> cfg;
  return cfg;
}

}  // namespace

std::vector<std::string> DefaultHistogramAggregates() { return {"max", "median", "avg", "count"}; }

// Converts fractions such as "0.95" to sorted whole percentiles. A bad entry is logged and skipped
// without affecting the others; duplicates are kept.
std::vector<int64_t> ParseHistogramPercentiles(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  for (const auto& text : texts) {
    // strtod does not clear errno on success, so an old ERANGE would otherwise reject a good
    // entry.
    errno = 0;
    char* end = nullptr;
    double p = std::strtod(text.c_str(), &end);
    // strtod accepts leading spaces and stops at trailing text, so both are ruled out here.
    bool whole = !text.empty() && end == text.c_str() + text.size() &&
                 !std::isspace(static_cast<unsigned char>(text.front()));
    if (!whole || errno == ERANGE) {
      std::string why = whole ? "value out of range" : "invalid syntax";
      log::Errorf("Could not parse '%s' from 'histogram_percentiles' (skipping): %s", text,
                  util::Sprintf("strconv.ParseFloat: parsing %q: %s", text, why));
      continue;
    }
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(p >= 0 && p <= 1)) {
      log::Errorf("histogram_percentiles must be between 0 and 1: skipping %f", p);
      continue;
    }
    // Adding 0.5 rounds to nearest: 0.29 * 100 comes out just under 29 and would be cut to 28.
    out.push_back(static_cast<int64_t>(p * 100 + 0.5));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SetHistogramConfig(std::vector<std::string> aggregates, const std::vector<std::string>& percentiles) {
  // Parsing and its logging happen before the lock is taken. Histograms already built keep the
  // lists they were given.
  HistogramConfig cfg{std::move(aggregates), ParseHistogramPercentiles(percentiles)};
  std::lock_guard lock(ConfigMu());
  StoredConfig() = std::move(cfg);
}

void ResetHistogramConfig() {
  std::lock_guard lock(ConfigMu());
  StoredConfig().reset();
}

HistogramConfig CurrentHistogramConfig() {
  std::lock_guard lock(ConfigMu());
  auto& stored = StoredConfig();
  // The default is stored on first use, also after a reset. Callers get a copy, so they need no
  // lock to read it.
  if (!stored) stored = HistogramConfig{DefaultHistogramAggregates(), {95}};
  return *stored;
}

Histogram NewHistogram(int64_t interval) {
  HistogramConfig cfg = CurrentHistogramConfig();
  return Histogram(interval, std::move(cfg.aggregates), std::move(cfg.percentiles));
}

// Returns null for a type without a sampler here, such as Distribution. The interval matters only
// to Counter, Histogram and Historate.
std::unique_ptr<Metric> NewSampler(MetricType type, int64_t interval) {
  switch (type) {
    case MetricType::Gauge:
      return std::make_unique<Gauge>();
    case MetricType::Rate:
      return std::make_unique<Rate>();
    case MetricType::Count:
      return std::make_unique<Count>();
    case MetricType::MonotonicCount:
      return std::make_unique<MonotonicCount>();
    case MetricType::Counter:
      return std::make_unique<Counter>(interval);
    case MetricType::Histogram:
      return std::make_unique<Histogram>(NewHistogram(interval));
    case MetricType::Historate:
      return std::make_unique<Historate>(NewHistogram(interval));
    case MetricType::Set:
      return std::make_unique<Set>();
    default:
      return nullptr;
  }
}

// Only a gauge can live in the word itself, as its whole state is the last value; other types go
// to the heap even with inPlace set.
SamplerSlot SamplerSlot::Make(MetricType type, int64_t interval, bool inPlace) {
  if (inPlace && type == MetricType::Gauge) {
    SamplerSlot s;
    s.w_ = kUnsampledGauge;
    return s;
  }
  return SamplerSlot(NewSampler(type, interval));
}

// Replaces the word with a pointer to a new Gauge, whose ownership passes to the slot. An in-place
// value is dropped, which loses nothing because a gauge reports only its latest sample. The word
// must not already hold a heap pointer, since that object would not be freed.
void SamplerSlot::moveToHeap(const MetricSample& sample, double timestamp) {
  auto g = std::make_unique<Gauge>();
  g->addSample(sample, timestamp);
  w_ = reinterpret_cast<uint64_t>(g.release());
}

util::Error SamplerSlot::flushInto(double timestamp, std::vector<Serie>& out) {
  // The word is a heap pointer, the unsampled mark or a folded value; the first two must be ruled
  // out before unfolding.
  if (IsHeapWord(w_)) return heap()->flushInto(timestamp, out);
  if (w_ == kUnsampledGauge) return NoSerieError();
  const double v = UnfoldValue(w_);
  w_ = kUnsampledGauge;
  out.push_back(OnePoint(timestamp, v, APIMetricType::Gauge));
  return {};
}

}  // namespace kelvane::metrics
