// The OTLP metrics translator: one batch of OTLP metrics into time-series
// points (gauges and counts) and distribution sketches on a consumer.
// Cumulative values become deltas through a cache of each series' previous
// point.
//
//   auto tr = Translator::New({WithDeltaTTL(3600), WithHistogramMode("distributions")});
//   if (!tr) return tr.error();
//   if (auto err = (*tr)->MapMetrics(batch, consumer)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/otlp/translator/model.h"
#include "pkg/quantile/sketch.h"
#include "pkg/util/error.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::otlp {

enum class MetricDataType : int { Gauge = 0, Count = 1 };

class Consumer {
 public:
  virtual ~Consumer() = default;
  // `tags` is the consumer's to keep.
  virtual void ConsumeTimeSeries(const std::string& name, MetricDataType type, uint64_t ts, double value,
                                 std::vector<std::string> tags, const std::string& host) = 0;
  // A list to build the next series' tags in (its strings overwritten), for
  // a consumer that keeps the lists of earlier series: their memory is used
  // again. The default is a new list.
  virtual std::vector<std::string> TagList() { return {}; }
  virtual void ConsumeSketch(const std::string& name, uint64_t ts, const quantile::Sketch& sketch,
                             const std::vector<std::string>& tags, const std::string& host) = 0;
  // Called once per resource with its host.
  virtual void ConsumeHost(const std::string&) {}
};

// Host name of resources whose attributes give none.
using HostnameProvider = std::function<std::expected<std::string, util::Error>()>;

struct TranslatorConfig {
  std::string HistMode = "distributions";
  bool SendCountSum = false;
  bool Quantiles = false;
  bool SendMonotonic = true;
  bool ResourceAttributesAsTags = false;
  bool InstrumentationLibraryMetadataAsTags = false;
  int64_t sweepInterval = 1800;
  int64_t deltaTTL = 3600;
  HostnameProvider fallbackHostnameProvider;
};

using Option = std::function<util::Error(TranslatorConfig&)>;
Option WithDeltaTTL(int64_t seconds);
Option WithFallbackHostnameProvider(HostnameProvider p);
Option WithQuantiles();
Option WithResourceAttributesAsTags();
Option WithInstrumentationLibraryMetadataAsTags();
Option WithHistogramMode(std::string mode);
Option WithCountSumMetrics();
Option WithNumberMode(std::string mode);

// "inf", "-inf", "nan", "0"; else the shortest "g" form, ".0" appended to whole numbers (5.0, 1e+06.0).
std::string FormatFloat(double v);
// The delta cache's key: the tags and the name sorted, each followed by a NUL byte.
std::string MetricDimensionsToMapKey(const std::string& name, const std::vector<std::string>& tags);
// A data point's "key:value" tags ("n/a" for empty values).
std::vector<std::string> GetTags(const Attributes& attrs);
// The tag text of one attribute value.
std::string ValueText(const AnyValue& v);

// The expiring cache of previous points, safe from several threads.
class TTLCache {
 public:
  using Clock = std::function<int64_t()>;  // seconds
  TTLCache(int64_t sweepInterval, int64_t ttl, Clock clock = {});
  // The difference to the stored point, and whether to send it.
  std::pair<double, bool> PutAndGetDiff(const std::string& name, const std::vector<std::string>& tags,
                                        bool monotonic, uint64_t startTs, uint64_t ts, double value);
  size_t Size() const;

 private:
  struct Entry {
    uint64_t ts = 0;
    uint64_t startTs = 0;
    double value = 0;
    int64_t expires = 0;
  };
  void sweepLocked(int64_t now) REQUIRES(mu_);

  const int64_t sweepInterval_;
  const int64_t ttl_;
  Clock clock_;
  mutable util::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  int64_t nextSweep_ GUARDED_BY(mu_) = 0;
};

class Translator {
 public:
  static std::expected<std::unique_ptr<Translator>, util::Error> New(const std::vector<Option>& options,
                                                                    TTLCache::Clock clock = {});
  // Translates the batch; the only error is a failing fallback host ("failed to get fallback host: %w").
  util::Error MapMetrics(const Metrics& md, Consumer& consumer);

  const TranslatorConfig& config() const { return cfg_; }
  // Points dropped for a NaN or infinite value, or for buckets and bounds that do not agree.
  uint64_t Dropped() const { return dropped_.load(); }
  // Tags a series keeps from its point (attributes, then resource and
  // library tags); past them the point's attributes are cut.
  static constexpr size_t kMaxTags = 256;
  // Series whose tags were cut, and the tags cut from them.
  uint64_t TruncatedSeries() const { return truncatedSeries_.load(); }
  uint64_t DroppedTags() const { return droppedTags_.load(); }

 private:
  explicit Translator(TranslatorConfig cfg, TTLCache::Clock clock);
  bool skippable(const std::string& name, double v);
  void mapNumber(Consumer& c, const std::string& name, MetricDataType type, const Vec<NumberPoint>& pts,
                 const std::vector<std::string>& extra, const std::string& host);
  void mapMonotonic(Consumer& c, const std::string& name, const Vec<NumberPoint>& pts,
                    const std::vector<std::string>& extra, const std::string& host);
  void mapHistogram(Consumer& c, const std::string& name, const Vec<HistogramPoint>& pts, bool delta,
                    const std::vector<std::string>& extra, const std::string& host);
  void mapSummary(Consumer& c, const std::string& name, const Vec<SummaryPoint>& pts,
                  const std::vector<std::string>& extra, const std::string& host);

  // The point's tags, at most kMaxTags (a cut counted, logged once a minute).
  std::vector<std::string> pointTags(const std::string& name, const Attributes& attrs,
                                     const std::vector<std::string>& extra, std::vector<std::string> reuse = {});

  TranslatorConfig cfg_;
  TTLCache prevPts_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> truncatedSeries_{0};
  std::atomic<uint64_t> droppedTags_{0};
  log::Throttle truncationLog_;  // at most once a minute
};

}  // namespace kelvane::otlp
