/*
 * Turns OTLP metric batches into consumer calls: MapMetrics walks resources, scopes and metrics,
 * picks the mapping by type and temporality, and each mapping drops unusable points, builds tags
 * and sends series or sketches. Cumulative values pass through the TTLCache, whose key is the
 * metric name plus its tags, so the tags must be complete before the cache is asked. The first
 * point of a series is stored and sends nothing. The cache and the drop and truncation counters
 * outlive a batch, so successive MapMetrics calls on one Translator continue the same series.
 */
#include "pkg/otlp/translator/translator.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pkg/util/nlohmann/json.h"

#include "pkg/otlp/translator/attributes.h"
#include "pkg/quantile/agent.h"
#include "pkg/util/base64.h"
#include "pkg/otlp/translator/logger.h"
#include "pkg/util/strfmt.h"

namespace kelvane::otlp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Shortest digits that read back as the same double, in the layout `fmt` asks for; to_chars
// ignores the locale, so the decimal sign is a point.
std::string Shortest(double v, std::chars_format fmt) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// Recursive JSON form of a value, used for arrays and maps in tags. An Empty value becomes null
// here, while ValueText gives an empty text for it at the top level. Bytes become base64, since
// JSON has no byte type.
nlohmann::json ToJSON(const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::String: return std::string(v.str);
    case AnyValue::Kind::Bool: return v.b;
    case AnyValue::Kind::Int: return v.i;
    case AnyValue::Kind::Double: return v.d;
    case AnyValue::Kind::Bytes: return util::Base64StdEncoding().Encode(std::string_view(v.str));
    case AnyValue::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const AnyValue& e : v.array) a.push_back(ToJSON(e));
      return a;
    }
    case AnyValue::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      // A repeated key keeps its last value. The object holds its keys sorted, so {"b":2,"a":true}
      // is dumped as {"a":true,"b":2} and the tag does not depend on the order the sender chose.
      for (const KeyValue& kv : v.map) o[std::string(kv.key)] = ToJSON(kv.value);
      return o;
    }
    case AnyValue::Kind::Empty: break;
  }
  return nullptr;
}

// The clock a TTLCache falls back to when it is given none; it counts seconds, the unit of the
// time to live and the sweep interval.
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Text of bounds and quantiles in tags. 250000 is "2.5e+05" in scientific form, exponent 5, so it
// is laid out as "250000" and becomes "250000.0"; 1000000 has exponent 6, stays "1e+06" and
// becomes "1e+06.0". Since these texts end up in tags and cache keys, a changed format starts new
// series.
std::string FormatFloat(double v) {
  // Infinities and NaN must leave before the exponent is parsed: their text has no 'e', and stoi
  // would throw on it.
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (std::isnan(v)) return "nan";
  // Negative zero also compares equal to 0, so both give "0", without a sign and without ".0".
  if (v == 0) return "0";
  // The shortest round-trip digits, laid out as printf's %g does.
  std::string sci = Shortest(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string out = (exp < -4 || exp >= 6) ? sci : Shortest(v, std::chars_format::fixed);
  // Tests the value and not the text, so 1e-05 stays as it is while 1e+06 gets the suffix.
  if (std::trunc(v) == v) out += ".0";
  return out;
}

// Unlike FormatFloat, doubles are written in fixed form with no ".0" added: 0.25 gives "0.25", 5
// gives "5" and 1e21 is written out as a 1 with 21 zeros. Empty gives an empty text, which Tag
// replaces.
std::string ValueText(const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::String: return std::string(v.str);
    case AnyValue::Kind::Bool: return v.b ? "true" : "false";
    case AnyValue::Kind::Int: return std::to_string(v.i);
    case AnyValue::Kind::Double: return Shortest(v.d, std::chars_format::fixed);
    case AnyValue::Kind::Bytes: return util::Base64StdEncoding().Encode(std::string_view(v.str));
    case AnyValue::Kind::Array:
    case AnyValue::Kind::Map: return ToJSON(v).dump();
    case AnyValue::Kind::Empty: break;
  }
  return {};
}

namespace {

// One "key:value" tag into `tag` (its memory kept).
void Tag(const KeyValue& kv, std::string& tag) {
  // Owns the text of a value that is not a string; `text` may point into it, so it has to live
  // until the append below. String values are viewed in place and skip this copy.
  std::string other;
  std::string_view text;
  if (kv.value.kind == AnyValue::Kind::String) {
    text = kv.value.str;
  } else {
    other = ValueText(kv.value);
    text = other;
  }
  if (text.empty()) text = "n/a";
  tag.clear();
  tag.reserve(kv.key.size() + 1 + text.size());
  tag.append(kv.key).push_back(':');
  tag.append(text);
}

// The point's tags followed by `extra`, written over `tags` (a list and
// strings of an earlier series, or an empty list); at most `max` of them:
// the point's own attributes are cut first, the resource's and library's
// tags kept.
std::vector<std::string> TagsWith(const Attributes& attrs, const std::vector<std::string>& extra,
                                  std::vector<std::string> tags = {}, size_t max = SIZE_MAX) {
  // `extra` takes its share first, and keptExtra is at most `max`, so the subtraction below cannot
  // wrap. With 10000 attributes, 3 extra tags and a max of 256, 253 attributes and 3 extra tags
  // remain.
  const size_t keptExtra = std::min(extra.size(), max);
  const size_t keptAttrs = std::min(attrs.size(), max - keptExtra);
  // Resizing, rather than clearing, keeps the strings already in the list, so the writes below can
  // reuse their memory. Every slot is then overwritten, and no old tag is left behind.
  tags.resize(keptAttrs + keptExtra);
  auto out = tags.begin();
  for (size_t i = 0; i < keptAttrs; ++i) Tag(attrs[i], *out++);
  for (size_t i = 0; i < keptExtra; ++i) *out++ = extra[i];
  return tags;
}

}  // namespace

std::vector<std::string> GetTags(const Attributes& attrs) { return TagsWith(attrs, {}); }

// Sorting makes the key independent of tag order, and the NUL after each part keeps {"ab","c"}
// apart from {"a","bc"}. The name is sorted in among the tags: "m" with {"z:1","a:2"} gives
// "a:2\0m\0z:1\0", 10 bytes.
std::string MetricDimensionsToMapKey(const std::string& name, const std::vector<std::string>& tags) {
  std::vector<std::string_view> dims(tags.begin(), tags.end());
  dims.push_back(name);
  std::ranges::sort(dims);
  size_t n = 0;
  for (auto d : dims) n += d.size() + 1;
  std::string key;
  key.reserve(n);
  for (auto d : dims) {
    key.append(d);
    key.push_back('\0');
  }
  return key;
}

// --- options -------------------------------------------------------------

Option WithDeltaTTL(int64_t seconds) {
  return [seconds](TranslatorConfig& c) -> util::Error {
    if (seconds <= 0) return util::Errorf("time to live must be positive: %d", seconds);
    c.deltaTTL = seconds;
    c.sweepInterval = seconds > 1 ? seconds / 2 : 1;
    return {};
  };
}
// The provider is stored here without being called; MapMetrics calls it for each resource whose
// attributes give no host.
Option WithFallbackHostnameProvider(HostnameProvider p) {
  return [p = std::move(p)](TranslatorConfig& c) -> util::Error {
    c.fallbackHostnameProvider = p;
    return {};
  };
}
Option WithQuantiles() {
  return [](TranslatorConfig& c) -> util::Error {
    c.Quantiles = true;
    return {};
  };
}
Option WithResourceAttributesAsTags() {
  return [](TranslatorConfig& c) -> util::Error {
    c.ResourceAttributesAsTags = true;
    return {};
  };
}
Option WithInstrumentationLibraryMetadataAsTags() {
  return [](TranslatorConfig& c) -> util::Error {
    c.InstrumentationLibraryMetadataAsTags = true;
    return {};
  };
}
// The comparison is exact, including case, so "Distributions" is an error. Whether "nobuckets"
// fits the other options is checked in New, once all of them have been applied.
Option WithHistogramMode(std::string mode) {
  return [mode = std::move(mode)](TranslatorConfig& c) -> util::Error {
    if (mode != "counters" && mode != "distributions" && mode != "nobuckets") {
      return util::Errorf("unknown histogram mode: %q", mode);
    }
    c.HistMode = mode;
    return {};
  };
}
Option WithCountSumMetrics() {
  return [](TranslatorConfig& c) -> util::Error {
    c.SendCountSum = true;
    return {};
  };
}
// Affects cumulative monotonic sums alone: "cumulative_to_delta" sends their differences as
// counts, "raw_value" sends the values themselves as gauges. Delta sums go out as counts in either
// mode.
Option WithNumberMode(std::string mode) {
  return [mode = std::move(mode)](TranslatorConfig& c) -> util::Error {
    if (mode == "cumulative_to_delta") c.SendMonotonic = true;
    else if (mode == "raw_value") c.SendMonotonic = false;
    else return util::Errorf("unknown number mode: %q", mode);
    return {};
  };
}

// --- the delta cache -----------------------------------------------------

TTLCache::TTLCache(int64_t sweepInterval, int64_t ttl, Clock clock)
    : sweepInterval_(sweepInterval), ttl_(ttl), clock_(clock ? std::move(clock) : Clock(WallSeconds)) {}

// Removes expired entries, at most once per sweep interval, so that a call between sweeps does not
// pay for a scan of the whole map. nextSweep_ starts at 0, so the first call with a clock at or
// past 0 sweeps.
void TTLCache::sweepLocked(int64_t now) {
  if (now < nextSweep_) return;
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  nextSweep_ = now + sweepInterval_;
}

// Lookup, difference and store happen under one lock, so two threads sending the same series
// cannot both subtract the same stored point. For a monotonic series with the values 50, 20, 25
// and one start time, the first call stores 50, the second returns -30 with false and stores 20,
// and the third returns 5 with true. The difference is meaningful to a caller when the flag is
// true.
std::pair<double, bool> TTLCache::PutAndGetDiff(const std::string& name, const std::vector<std::string>& tags,
                                               bool monotonic, uint64_t startTs, uint64_t ts, double value) {
  std::string key = MetricDimensionsToMapKey(name, tags);
  // Read before the lock is taken, so a caller's clock function does not run while mu_ is held.
  const int64_t now = clock_();
  util::MutexLock lock(mu_);
  sweepLocked(now);
  auto it = entries_.find(key);
  // Expiry is tested again because a sweep may not be due yet; an entry that has run out counts as
  // absent and is overwritten as a first point.
  if (it == entries_.end() || it->second.expires <= now) {
    entries_[std::move(key)] = Entry{ts, startTs, value, now + ttl_};
    return {0, false};
  }
  Entry& e = it->second;
  // A late point leaves the entry alone, expiry included, so the next difference is still taken
  // from the newest point. An equal time goes on and replaces the stored value.
  if (e.ts > ts) return {0, false};
  const double dx = value - e.value;
  // A start time of 0 places no condition on the series. Otherwise it must equal the stored start
  // and differ from the point's own time, or the series is taken as restarted and the difference
  // would span two runs. A fall blocks sending for monotonic series; the others may send a
  // negative difference.
  const bool send = (startTs == 0 || (startTs != ts && startTs == e.startTs)) && !(monotonic && dx < 0);
  // Stored even when nothing is sent, so after a restart the next difference counts from the new
  // value. This also renews the expiry.
  e = Entry{ts, startTs, value, now + ttl_};
  return {dx, send};
}

size_t TTLCache::Size() const {
  util::MutexLock lock(mu_);
  return entries_.size();
}

// --- the translator ------------------------------------------------------

Translator::Translator(TranslatorConfig cfg, TTLCache::Clock clock)
    : cfg_(std::move(cfg)), prevPts_(cfg_.sweepInterval, cfg_.deltaTTL, std::move(clock)) {}

// Applies the options in order, so a later one overrides an earlier one, and stops at the first
// error.
std::expected<std::unique_ptr<Translator>, util::Error> Translator::New(const std::vector<Option>& options,
                                                                       TTLCache::Clock clock) {
  TranslatorConfig cfg;
  for (const Option& o : options) {
    if (util::Error err = o(cfg)) return std::unexpected(err);
  }
  // Checked after all options, so their order does not matter. Without buckets and without count
  // and sum, a histogram would have nothing to send.
  if (cfg.HistMode == "nobuckets" && !cfg.SendCountSum) {
    return std::unexpected(util::Error("no buckets mode and no send count sum are incompatible"));
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Translator>(new Translator(std::move(cfg), std::move(clock)));
}

// Tells the caller to leave out a NaN or infinite value, and counts it in Dropped(). Callers ask
// before the value reaches the cache: a stored NaN would turn the next difference into NaN too.
bool Translator::skippable(const std::string& name, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // Checked first so that the log fields are not built when debug logging is off.
    if (LogEnabled(structlog::Level::Debug)) {
      Log(structlog::Level::Debug, "Unsupported metric value",
          {structlog::String("metric name", name), structlog::Float64("value", v)});
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

namespace {

// A point without a value counts as 0 and is sent like any other number.
double NumberValue(const NumberPoint& p) {
  switch (p.kind) {
    case NumberPoint::Kind::Int: return static_cast<double>(p.asInt);
    case NumberPoint::Kind::Double: return p.asDouble;
    case NumberPoint::Kind::None: break;
  }
  return 0;
}

}  // namespace

std::vector<std::string> Translator::pointTags(const std::string& name, const Attributes& attrs,
                                               const std::vector<std::string>& extra, std::vector<std::string> reuse) {
  const size_t carried = attrs.size() + extra.size();
  // Exactly kMaxTags still fits. Above it, 10003 tags are cut to 256 and DroppedTags() grows by
  // 9747.
  if (carried <= kMaxTags) return TagsWith(attrs, extra, std::move(reuse));
  // Counted on each cut, before the throttle, so a warning shows the full total even when earlier
  // ones were held back.
  const uint64_t n = truncatedSeries_.fetch_add(1, std::memory_order_relaxed) + 1;
  droppedTags_.fetch_add(carried - kMaxTags, std::memory_order_relaxed);
  if (truncationLog_.Due()) {
    Log(structlog::Level::Warn, "Truncating the tags of OTLP series that carry too many",
        {structlog::String("metric name", name), structlog::Uint64("tags", carried),
         structlog::Uint64("kept", kMaxTags), structlog::Uint64("truncated series since start", n)});
  }
  return TagsWith(attrs, extra, std::move(reuse), kMaxTags);
}

// Sends the values unchanged and leaves the cache alone; it serves gauges, delta sums and
// cumulative sums that go out raw.
void Translator::mapNumber(Consumer& c, const std::string& name, MetricDataType type,
                           const Vec<NumberPoint>& pts, const std::vector<std::string>& extra,
                           const std::string& host) {
  for (const NumberPoint& p : pts) {
    const double v = NumberValue(p);
    // Skipped before the tags are built, so a dropped point does not also count as a truncated
    // series.
    if (skippable(name, v)) continue;
    c.ConsumeTimeSeries(name, type, p.time, v, pointTags(name, p.attributes, extra, c.TagList()), host);
  }
}

void Translator::mapMonotonic(Consumer& c, const std::string& name, const Vec<NumberPoint>& pts,
                              const std::vector<std::string>& extra, const std::string& host) {
  for (const NumberPoint& p : pts) {
    const double v = NumberValue(p);
    if (skippable(name, v)) continue;
    // The tags serve the cache key first and are moved to the consumer afterwards; the move must
    // stay last.
    auto tags = pointTags(name, p.attributes, extra, c.TagList());
    auto [dx, ok] = prevPts_.PutAndGetDiff(name, tags, true, p.start, p.time, v);
    if (ok) c.ConsumeTimeSeries(name, MetricDataType::Count, p.time, dx, std::move(tags), host);
  }
}

// Sends up to three things for a point: count and sum when asked for, then either a count per
// bucket or one sketch. Cumulative points keep a cache entry for the count, the sum and each
// bucket, so each of them has its own first point that sends nothing.
void Translator::mapHistogram(Consumer& c, const std::string& name, const Vec<HistogramPoint>& pts,
                              bool delta, const std::vector<std::string>& extra, const std::string& host) {
  for (const HistogramPoint& p : pts) {
    // A point whose buckets and bounds disagree, or whose bounds do not
    // ascend, cannot be placed: drop it before any of its series.
    const bool countsMatch = p.bucketCounts.empty() || p.bucketCounts.size() == p.explicitBounds.size() + 1;
    // NaN is looked for separately because comparisons with it are false, and is_sorted could
    // accept it. Equal neighbours pass.
    const bool ascending = std::ranges::is_sorted(p.explicitBounds) &&
                           std::ranges::none_of(p.explicitBounds, [](double b) { return std::isnan(b); });
    if (!countsMatch || !ascending) {
      Log(structlog::Level::Debug, "Dropping histogram point whose buckets and bounds do not agree",
          {structlog::String("metric name", name),
           structlog::Uint64("bucket counts", p.bucketCounts.size()),
           structlog::Uint64("explicit bounds", p.explicitBounds.size())});
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Built once per point, since several series and the sketch share the list; a cut is therefore
    // counted once for the whole point.
    const auto tags = pointTags(name, p.attributes, extra);
    if (cfg_.SendCountSum) {
      const std::string countName = name + ".count";
      const double count = static_cast<double>(p.count);
      if (delta) {
        // Not treated as monotonic, so a fall within the same start time is sent as a negative
        // difference.
        c.ConsumeTimeSeries(countName, MetricDataType::Count, p.time, count, tags, host);
      } else if (auto [dx, ok] = prevPts_.PutAndGetDiff(countName, tags, false, p.start, p.time, count); ok) {
        c.ConsumeTimeSeries(countName, MetricDataType::Count, p.time, dx, tags, host);
      }
      const std::string sumName = name + ".sum";
      // A bad sum leaves out the sum series; the count before it and the buckets after it are
      // still sent.
      if (!skippable(sumName, p.sum)) {
        if (delta) {
          c.ConsumeTimeSeries(sumName, MetricDataType::Count, p.time, p.sum, tags, host);
        } else if (auto [dx, ok] = prevPts_.PutAndGetDiff(sumName, tags, false, p.start, p.time, p.sum); ok) {
          c.ConsumeTimeSeries(sumName, MetricDataType::Count, p.time, dx, tags, host);
        }
      }
    }
    if (cfg_.HistMode == "nobuckets") continue;
    const bool counters = cfg_.HistMode == "counters";
    const std::string bucketName = name + ".bucket";
    quantile::Agent agent;
    // Bucket i lies between bounds i - 1 and i, with the outer ends open. Bounds {1, 5} give -inf
    // to 1, 1 to 5, and 5 to inf.
    for (size_t i = 0; i < p.bucketCounts.size(); ++i) {
      const double lower = i == 0 ? -kInf : p.explicitBounds[i - 1];
      const double upper = i >= p.explicitBounds.size() ? kInf : p.explicitBounds[i];
      // The bound tags are part of the cache key as well, which keeps the buckets of one point
      // apart. They come on top of the kMaxTags limit, which pointTags has already applied.
      std::vector<std::string> btags{"lower_bound:" + FormatFloat(lower), "upper_bound:" + FormatFloat(upper)};
      btags.insert(btags.end(), tags.begin(), tags.end());
      const double count = static_cast<double>(p.bucketCounts[i]);
      if (counters) {
        if (delta) {
          c.ConsumeTimeSeries(bucketName, MetricDataType::Count, p.time, count, std::move(btags), host);
        } else if (auto [dx, ok] = prevPts_.PutAndGetDiff(bucketName, btags, false, p.start, p.time, count); ok) {
          c.ConsumeTimeSeries(bucketName, MetricDataType::Count, p.time, dx, std::move(btags), host);
        }
        continue;
      }
      // An open end offers no width to interpolate over, so its count is put at the finite bound:
      // with bounds {1, 5} the first bucket lands at 1 and the last at 5. The tags above keep the
      // infinite ends.
      double lo = lower, hi = upper;
      if (std::isinf(hi) && hi > 0) hi = lo;
      else if (std::isinf(lo) && lo < 0) lo = hi;
      if (delta) {
        agent.InsertInterpolate(lo, hi, p.bucketCounts[i]);
      } else if (auto [dx, ok] = prevPts_.PutAndGetDiff(name, btags, false, p.start, p.time, count); ok && dx > 0) {
        agent.InsertInterpolate(lo, hi, static_cast<uint64_t>(dx));
      }
    }
    if (counters) continue;
    if (auto sk = agent.Finish()) c.ConsumeSketch(name, p.time, *sk, tags, host);
  }
}

// Count and sum are taken as cumulative and sent as differences, whatever SendCountSum says.
// Quantiles are values of the moment, so they go out as gauges, even for the first point of a
// series.
void Translator::mapSummary(Consumer& c, const std::string& name, const Vec<SummaryPoint>& pts,
                            const std::vector<std::string>& extra, const std::string& host) {
  for (const SummaryPoint& p : pts) {
    const auto tags = pointTags(name, p.attributes, extra);
    const std::string countName = name + ".count";
    if (auto [dx, ok] = prevPts_.PutAndGetDiff(countName, tags, false, p.start, p.time, static_cast<double>(p.count));
        ok && !skippable(countName, dx)) {
      c.ConsumeTimeSeries(countName, MetricDataType::Count, p.time, dx, tags, host);
    }
    const std::string sumName = name + ".sum";
    if (!skippable(sumName, p.sum)) {
      if (auto [dx, ok] = prevPts_.PutAndGetDiff(sumName, tags, false, p.start, p.time, p.sum); ok) {
        c.ConsumeTimeSeries(sumName, MetricDataType::Count, p.time, dx, tags, host);
      }
    }
    if (!cfg_.Quantiles) continue;
    const std::string qName = name + ".quantile";
    for (const auto& [q, v] : p.quantiles) {
      if (skippable(qName, v)) continue;
      std::vector<std::string> qtags{"quantile:" + FormatFloat(q)};
      qtags.insert(qtags.end(), tags.begin(), tags.end());
      c.ConsumeTimeSeries(qName, MetricDataType::Gauge, p.time, v, std::move(qtags), host);
    }
  }
}

// Output goes to the consumer as it is produced. If the fallback host fails, the resources before
// it have been delivered and the rest of the batch is not looked at.
util::Error Translator::MapMetrics(const Metrics& md, Consumer& consumer) {
  for (const ResourceMetrics& rm : md.resources) {
    std::vector<std::string> resourceTags;
    if (!cfg_.ResourceAttributesAsTags) resourceTags = attributes::TagsFromAttributes(rm.resource);
    std::string host;
    // A host found in the attributes wins, even an empty one; the fallback is asked when there is
    // none. With neither, the host stays empty and the batch goes on.
    if (auto h = attributes::HostnameFromAttributes(rm.resource)) {
      host = std::move(*h);
    } else if (cfg_.fallbackHostnameProvider) {
      auto fb = cfg_.fallbackHostnameProvider();
      if (!fb) return util::Errorf("failed to get fallback host: %w", fb.error());
      host = std::move(*fb);
    }
    consumer.ConsumeHost(host);
    for (const ScopeMetrics& sm : rm.scopes) {
      // A fresh copy for each scope, so the library tags of one scope do not leak into the next.
      std::vector<std::string> extra = resourceTags;
      if (cfg_.InstrumentationLibraryMetadataAsTags) {
        auto lib = attributes::TagsFromInstrumentationLibraryMetadata(sm.scope);
        extra.insert(extra.end(), lib.begin(), lib.end());
      }
      for (const Metric& m : sm.metrics) {
        const auto temp = static_cast<Temporality>(m.temporality);
        const std::string name(m.name);
        switch (m.type) {
          case Metric::Type::Gauge: mapNumber(consumer, name, MetricDataType::Gauge, m.numbers, extra, host); break;
          case Metric::Type::Sum:
            if (temp == Temporality::Delta) {
              mapNumber(consumer, name, MetricDataType::Count, m.numbers, extra, host);
            } else if (temp == Temporality::Cumulative) {
              // Cumulative sums that may fall have no meaningful increase to report, so they go
              // out as gauges, as monotonic ones do in raw mode.
              if (cfg_.SendMonotonic && m.monotonic) mapMonotonic(consumer, name, m.numbers, extra, host);
              else mapNumber(consumer, name, MetricDataType::Gauge, m.numbers, extra, host);
            } else {
              // A sum that is neither delta nor cumulative is logged and left out; it returns no
              // error and does not count in Dropped().
              Log(structlog::Level::Debug, "Unknown or unsupported aggregation temporality",
                  {structlog::String("metric name", name),
                   structlog::Int64("aggregation temporality", m.temporality)});
            }
            break;
          case Metric::Type::Histogram:
            if (temp == Temporality::Delta || temp == Temporality::Cumulative) {
              mapHistogram(consumer, name, m.histograms, temp == Temporality::Delta, extra, host);
            } else {
              Log(structlog::Level::Debug, "Unknown or unsupported aggregation temporality",
                  {structlog::String("metric name", name),
                   structlog::Int64("aggregation temporality", m.temporality)});
            }
            break;
          case Metric::Type::Summary: mapSummary(consumer, name, m.summaries, extra, host); break;
          default:
            Log(structlog::Level::Debug, "Unknown or unsupported metric type",
                {structlog::String("metric name", name), structlog::Int64("data type", static_cast<int>(m.type))});
            break;
        }
      }
    }
  }
  return {};
}

}  // namespace kelvane::otlp
