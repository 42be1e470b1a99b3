#include "pkg/aggregator/time_sampler.h"

#include <algorithm>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <cmath>
#include <vector>

#include "pkg/aggregator/seconds.h"
#include "pkg/config/config.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"

namespace kelvane::aggregator {

namespace {

constexpr int64_t kDefaultExpirySeconds = 300;
constexpr int64_t kDefaultContextLimit = 50000;
// Beyond this the tables alone would take gigabytes.
constexpr int64_t kMaxContextLimit = 10000000;

size_t ReadContextLimit(const config::Config* cfg) {
  constexpr const char* kKey = "zepstatsd_context_limit";
  if (!cfg || cfg->Get(kKey).IsNone()) return kDefaultContextLimit;
  const int64_t v = cfg->GetInt64(kKey);
  if (v < 1 || v > kMaxContextLimit) {
    const int64_t used = std::clamp<int64_t>(v, 1, kMaxContextLimit);
    log::Warnf("%s: %d is out of range [1, %d], using %d", kKey, v, kMaxContextLimit, used);
    return static_cast<size_t>(used);
  }
  return static_cast<size_t>(v);
}

// Asks for the line at `p` to be written: a line another core wrote last
// then comes over once, rather than once to read and again to write.
// Where the processor lacks the instruction, an ordinary prefetch.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  static const bool kHasPrefetchW = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
  }();
  if (kHasPrefetchW) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1);
}

struct SignatureHash {
  size_t operator()(const SerieSignature& s) const {
    size_t h = std::hash<uint64_t>{}(s.contextKey);
    h ^= std::hash<std::string>{}(s.nameSuffix) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(s.mType);
  }
};

}  // namespace

TimeSampler::TimeSampler(int64_t interval, const config::Config* cfg)
    : interval_(interval == 0 ? 10 : interval), cfg_(cfg), contextLimit_(ReadContextLimit(cfg)) {}

int64_t TimeSampler::calculateBucketStart(double timestamp) const {
  int64_t t = TruncSeconds(timestamp);
  return t - t % interval_;
}

int64_t TimeSampler::expirySetting(const char* key) const {
  if (!cfg_ || cfg_->Get(key).IsNone()) return kDefaultExpirySeconds;
  return cfg_->GetInt64(key);
}

void TimeSampler::addSample(const metrics::MetricSample& sample, double timestamp) {
  addSample(sample, timestamp, calculateBucketStart(timestamp), nullptr);
}

namespace {

// Gives the entry's sampler the value the entry held for it.
void EndRun(ContextEntry& e) {
  switch (e.run) {
    case ContextEntry::Run::CounterSum:
      static_cast<metrics::Counter*>(e.sampler)->setSum(e.runValue);
      break;
    case ContextEntry::Run::GaugeValue:
      static_cast<metrics::Gauge*>(e.sampler)->set(e.runValue);
      break;
    case ContextEntry::Run::None:
      break;
  }
  e.run = ContextEntry::Run::None;
}

// Has the entry hold the value of its sampler from now on, when the
// sampler is a counter or a gauge.
void StartRun(ContextEntry& e) {
  if (auto* c = dynamic_cast<metrics::Counter*>(e.sampler)) {
    e.runValue = c->sum();
    e.run = ContextEntry::Run::CounterSum;
  } else if (auto* g = dynamic_cast<metrics::Gauge*>(e.sampler)) {
    e.runValue = g->value();
    e.run = ContextEntry::Run::GaugeValue;
  }
}

}  // namespace

void TimeSampler::endRuns() {
  contextResolver_.forEachEntry([](ckey::ContextKey, ContextEntry& e) { EndRun(e); });
}

uint32_t TimeSampler::newBucketTag() {
  if (++lastBucketTag_ == 0) {
    // Wrapped: no entry may keep a tag that could come again.
    contextResolver_.forEachEntry([](ckey::ContextKey, ContextEntry& e) {
      EndRun(e);
      e.samplerTag = 0;
    });
    lastBucketTag_ = 1;
  }
  return lastBucketTag_;
}

void TimeSampler::selectBucket(int64_t bucketStart) {
  lastBucket_ = &metricsByTimestamp_[bucketStart];
  lastBucketStart_ = bucketStart;
  newBucketTag();
}

ContextEntry* TimeSampler::addSample(const metrics::MetricSample& sample, double timestamp, int64_t bucketStart,
                                     ContextEntry* known) {
  TrackedContext tracked;
  if (known != nullptr) {
    // Found by the key the sample came with (see addSamples).
    known->mark = timestamp;
    tracked = TrackedContext{*sample.ContextKey, known};
  } else if (auto t = contextResolver_.trackEntry(sample, timestamp, contextLimit_)) {
    tracked = *t;
  } else {
    droppedSinceFlush_++;
    return nullptr;
  }
  const ckey::ContextKey key = tracked.key;
  ContextEntry& entry = *tracked.entry;

  if (sample.Mtype == metrics::MetricType::Distribution) {
    sketchMap_.insert(bucketStart, key, sample.Value, sample.SampleRate);
    return &entry;
  }

  if (sample.Mtype == metrics::MetricType::Counter) {
    if (!entry.counterTracked) {
      counterLastSampledByContext_.findOrInsert(key, [] { return CounterStamp{true}; });
      entry.counterTracked = true;
      entry.counterFirst = timestamp;
    } else if (timestamp < entry.counterFirst) {
      entry.counterFirst = timestamp;
    }
    entry.counterLast = timestamp;
  }
  if (lastBucket_ == nullptr || lastBucketStart_ != bucketStart) selectBucket(bucketStart);
  // A context already sampled in this bucket: into the value its entry
  // holds, or straight to its sampler (a value that is not finite takes
  // the long way, which refuses it).
  if (entry.samplerTag == lastBucketTag_ && entry.sampler != nullptr && std::isfinite(sample.Value)) {
    switch (entry.run) {
      case ContextEntry::Run::CounterSum:
        entry.runValue += metrics::Counter::Scaled(sample);
        break;
      case ContextEntry::Run::GaugeValue:
        entry.runValue = sample.Value;
        break;
      case ContextEntry::Run::None:
        entry.sampler->addSample(sample, timestamp);
        break;
    }
    return &entry;
  }
  // The sampler the entry held a value for is still there: every flush
  // ends the runs before any bucket goes.
  EndRun(entry);
  if (auto err = lastBucket_->AddSample(key, sample, timestamp, interval_, nullptr)) {
    const metrics::MetricSample& d = sample.Described();
    log::Debugf("Ignoring sample '%s' on host '%s' and tags '%s': %s", d.Name, d.Host, d.Tags, err);
    return &entry;
  }
  entry.sampler = lastBucket_->Find(key);
  entry.samplerTag = lastBucketTag_;
  StartRun(entry);
  return &entry;
}

void TimeSampler::addSamples(std::span<const metrics::MetricSample> samples, double timestamp,
                             std::span<const metrics::MetricSample> next) {
  // Distances that cover a miss of the record (written on a worker's
  // core), then of its context's slot, then of the sampler the slot points
  // to, behind the work on the samples in between; they reach into the
  // next batch when there is one.
  constexpr size_t kRecordAhead = 24;
  constexpr size_t kSlotsAhead = 12;
  constexpr size_t kSamplerAhead = 6;
  const size_t n = samples.size();
  const auto at = [&](size_t j) -> const metrics::MetricSample* {
    if (j < n) return &samples[j];
    return j - n < next.size() ? &next[j - n] : nullptr;
  };
  // The entries found ahead, used when their sample's turn comes unless a
  // context was added since (which may move the entries).
  struct Ahead {
    ContextEntry* entry = nullptr;
    size_t contexts = 0;
  };
  Ahead ahead[kSamplerAhead + 1];
  const int64_t bucketStart = calculateBucketStart(timestamp);
  for (size_t i = 0; i < n; ++i) {
    if (const metrics::MetricSample* s = at(i + kRecordAhead)) __builtin_prefetch(s);
    if (const metrics::MetricSample* s = at(i + kSlotsAhead); s != nullptr && s->ContextKey) {
      contextResolver_.prefetch(*s->ContextKey);
    }
    if (i + kSamplerAhead < n) {
      Ahead& a = ahead[(i + kSamplerAhead) % (kSamplerAhead + 1)];
      a.entry = nullptr;
      if (const std::optional<uint64_t> key =
              metrics::MetricSampleContext(samples[i + kSamplerAhead]).GetContextKey()) {
        a.entry = contextResolver_.entry(*key);
        a.contexts = contextResolver_.length();
        if (a.entry != nullptr && a.entry->sampler != nullptr) __builtin_prefetch(a.entry->sampler);
      }
    }
    ContextEntry* known = nullptr;
    if (i >= kSamplerAhead) {
      const Ahead& a = ahead[i % (kSamplerAhead + 1)];
      if (a.entry != nullptr && a.contexts == contextResolver_.length()) known = a.entry;
    }
    addSample(samples[i], timestamp, bucketStart, known);
  }
}

void TimeSampler::addSamples(std::span<const metrics::MetricSample> samples, double timestamp,
                             std::span<ContextHint* const> hints) {
  if (hints.size() != samples.size()) {
    addSamples(samples, timestamp);
    return;
  }
  // The entries the hints point to are asked for this far ahead, to be
  // written (another worker's core may have written them last), then the
  // samplers of those that do not hold their sampler's value (the records
  // and hints themselves were just written by the caller, on this core).
  constexpr size_t kEntryAhead = 20;
  constexpr size_t kSamplerAhead = 6;
  const size_t n = samples.size();
  const bool compactKeys = !metrics::CompactSamplesNeedOriginTags();
  const int64_t bucketStart = calculateBucketStart(timestamp);
  // The key a sample's context is found by, if it counts.
  const auto keyOf = [&](const metrics::MetricSample& s) -> const std::optional<uint64_t>* {
    if (!s.ContextKey) return nullptr;
    if (s.Desc != nullptr ? !compactKeys : metrics::NeedsOriginTags(s)) return nullptr;
    return &s.ContextKey;
  };
  // The first ones, which no earlier turn of the loop asks for.
  for (size_t i = 0; i < kEntryAhead && i < n; ++i) {
    if (const ContextHint* h = hints[i]; h != nullptr && h->entry != nullptr) PrefetchForWrite(h->entry);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kEntryAhead < n) {
      if (const ContextHint* h = hints[i + kEntryAhead]; h != nullptr && h->entry != nullptr) {
        PrefetchForWrite(h->entry);
      }
    }
    // Counters and gauges mostly go into their entries: their samplers are
    // not asked for (that would wait for the entry here, ahead of time).
    if (i + kSamplerAhead < n && samples[i + kSamplerAhead].Mtype != metrics::MetricType::Counter &&
        samples[i + kSamplerAhead].Mtype != metrics::MetricType::Gauge) {
      // Read only while current: an entry that moved may be gone.
      if (const ContextHint* h = hints[i + kSamplerAhead]; h != nullptr && h->entry != nullptr &&
                                                           h->layout == contextResolver_.layout() &&
                                                           h->entry->run == ContextEntry::Run::None) {
        PrefetchForWrite(h->entry->sampler);
      }
    }
    const metrics::MetricSample& s = samples[i];
    ContextHint* h = hints[i];
    const std::optional<uint64_t>* key = keyOf(s);
    if (h == nullptr || key == nullptr) {
      addSample(s, timestamp, bucketStart, nullptr);
      continue;
    }
    ContextEntry* known = h->entry != nullptr && h->layout == contextResolver_.layout() ? h->entry : nullptr;
    if (known == nullptr) known = contextResolver_.entry(**key);
    ContextEntry* e = addSample(s, timestamp, bucketStart, known);
    h->entry = e;
    h->layout = contextResolver_.layout();
  }
}

void TimeSampler::countersSampleZeroValue(int64_t bucketStart, metrics::ContextMetrics& samplers,
                                          std::unordered_set<ckey::ContextKey>& expired) {
  int64_t expiry = expirySetting("zepstatsd_expiry_seconds");
  counterLastSampledByContext_.forEach([&](ckey::ContextKey key, const CounterStamp&) {
    // A zero-filled counter's context is never forgotten (see flush).
    const ContextEntry* e = contextResolver_.entry(key);
    if (e != nullptr && e->counterLast + static_cast<double>(expiry) > static_cast<double>(bucketStart)) {
      // No zero before the counter's first sample, and a zero only into a
      // bucket where the context has no sampler yet: a counter sampler
      // would add nothing, and a gauge, histogram or set the context got
      // there would take the zero as one of its values.
      if (bucketStart < calculateBucketStart(e->counterFirst)) return;
      if (samplers.Find(key) == nullptr) {
        metrics::MetricSample zero;
        zero.Value = 0;
        zero.RawValue = "0.0";
        zero.Mtype = metrics::MetricType::Counter;
        zero.SampleRate = 1;
        zero.Timestamp = static_cast<double>(bucketStart);
        // Cannot fail: the value is finite and the type known.
        (void)samplers.AddSample(key, zero, static_cast<double>(bucketStart), interval_, nullptr);
      }
      if (auto err = contextResolver_.updateTrackedContext(key, static_cast<double>(bucketStart))) {
        log::Errorf("Error updating context: %s", err);
      }
    } else {
      expired.insert(key);
    }
  });
}

TimeSampler::ClosedBuckets TimeSampler::takeClosedBuckets(int64_t cutoffTime) {
  // Buckets go below, and their samplers with them: the samplers get back
  // the values their entries held, and no entry's tag is current.
  endRuns();
  lastBucket_ = nullptr;
  newBucketTag();
  ClosedBuckets closed;
  closed.textsOwner = contextResolver_.textsOwner();
  closed.interval = interval_;
  std::unordered_set<ckey::ContextKey> expiredCounters;

  if (!metricsByTimestamp_.empty()) {
    for (auto it = metricsByTimestamp_.begin(); it != metricsByTimestamp_.end();) {
      if (isBucketStillOpen(it->first, cutoffTime)) {
        ++it;
        continue;
      }
      countersSampleZeroValue(it->first, it->second, expiredCounters);
      closed.buckets.emplace_back(it->first, std::move(it->second));
      it = metricsByTimestamp_.erase(it);
    }
  } else if (cutoffTime >= lastCutOffTime_ + interval_) {
    // No traffic at all: an empty bucket stands in for the last closed
    // slot so that idle counters keep reporting zero.
    metrics::ContextMetrics empty;
    countersSampleZeroValue(cutoffTime - interval_, empty, expiredCounters);
    closed.buckets.emplace_back(cutoffTime - interval_, std::move(empty));
  }

  for (auto key : expiredCounters) {
    counterLastSampledByContext_.erase(key);
    if (ContextEntry* e = contextResolver_.entry(key)) e->counterTracked = false;
  }
  for (const auto& [bucketStart, samplers] : closed.buckets) {
    samplers.ForEach([&](ckey::ContextKey key, const metrics::SamplerSlot&) {
      if (const Context* ctx = contextResolver_.get(key)) closed.contexts.findOrInsert(key, [ctx] { return ctx; });
    });
  }
  return closed;
}

metrics::Series TimeSampler::SeriesOf(ClosedBuckets closed) {
  const auto contextOf = [&](ckey::ContextKey key) -> const Context* {
    const Context* const* ctx = closed.contexts.find(key);
    return ctx != nullptr ? *ctx : nullptr;
  };
  std::vector<metrics::Serie> collected;
  for (auto& [bucketStart, samplers] : closed.buckets) {
    auto flushed = samplers.Flush(static_cast<double>(bucketStart));
    for (const auto& [key, err] : flushed.errors) {
      if (const Context* ctx = contextOf(key)) {
        log::Infof("No value returned for zepstatsd metric '%s' on host '%s' and tags '%s': %s", ctx->Name(),
                   ctx->Host(), ctx->Tags(), err);
      } else {
        log::Errorf(
            "Can't resolve context of error '%s': inconsistent context resolver state: context with key '%v' "
            "is not tracked",
            err, key);
      }
    }
    if (collected.empty()) {
      collected = std::move(flushed.series);
      continue;
    }
    collected.reserve(collected.size() + flushed.series.size());
    for (auto& s : flushed.series) collected.push_back(std::move(s));
  }

  // One output series per signature, with one point per flushed bucket.
  std::unordered_map<SerieSignature, size_t, SignatureHash> bySignature;
  bySignature.reserve(collected.size());
  metrics::Series out;
  out.reserve(collected.size());
  for (auto& s : collected) {
    SerieSignature sig{s.MType, s.ContextKey, s.NameSuffix};
    auto [it, inserted] = bySignature.try_emplace(std::move(sig), out.size());
    if (inserted) {
      out.push_back(std::move(s));
    } else if (!s.Points.empty()) {
      out[it->second].Points.push_back(s.Points.front());
    }
  }

  metrics::Series result;
  result.reserve(out.size());
  for (auto& s : out) {
    const Context* ctx = contextOf(s.ContextKey);
    if (!ctx) {
      log::Errorf("Ignoring all metrics on context key '%v': inconsistent context resolver state: the context is "
                  "not tracked",
                  s.ContextKey);
      continue;
    }
    if (s.NameSuffix.empty()) {
      s.Name = metrics::SerieText(*ctx, metrics::SerieText::kName, closed.textsOwner);
    } else {
      s.Name = ctx->Name() + s.NameSuffix;
    }
    s.Tags = metrics::SerieTags(*ctx, closed.textsOwner);
    s.Host = metrics::SerieText(*ctx, metrics::SerieText::kHost, closed.textsOwner);
    s.Interval = closed.interval;
    // Buckets are visited oldest first, but a rate point carries its
    // sample's own time: keep the points in time order whatever happened.
    std::stable_sort(s.Points.begin(), s.Points.end(),
                     [](const metrics::Point& a, const metrics::Point& b) { return a.Ts < b.Ts; });
    result.push_back(std::move(s));
  }
  if (closed.releaseMemory) {
    closed.buckets.clear();
    closed.forgotten.clear();
    util::ReleaseFreeHeapMemory();
  }
  return result;
}

metrics::SketchSeriesList TimeSampler::flushSketches(int64_t cutoffTime) {
  metrics::SketchSeriesList out;
  sketchMap_.flushSeriesBefore(
      cutoffTime, [this](ckey::ContextKey key) { return contextResolver_.get(key); }, interval_, out);
  return out;
}

std::pair<metrics::Series, metrics::SketchSeriesList> TimeSampler::flush(double timestamp) {
  auto [closed, sketches] = flushClosed(timestamp);
  return {SeriesOf(std::move(closed)), std::move(sketches)};
}

std::pair<TimeSampler::ClosedBuckets, metrics::SketchSeriesList> TimeSampler::flushClosed(double timestamp) {
  int64_t cutoffTime = calculateBucketStart(timestamp);
  ClosedBuckets closed = takeClosedBuckets(cutoffTime);
  auto sketches = flushSketches(cutoffTime);

  // A context stays while anything still refers to it: a counter that is
  // still zero-filled, or samples in a bucket that is still open (all of
  // them arrived at or after the cut-off). Otherwise a later flush would
  // find series without their context.
  int64_t contextExpiry = expirySetting("zepstatsd_context_expiry_seconds");
  const double expireBefore = std::min(timestamp - static_cast<double>(contextExpiry), static_cast<double>(cutoffTime));
  const size_t expired =
      contextResolver_
          .expireContexts(
              expireBefore, [this](ckey::ContextKey k) { return counterLastSampledByContext_.find(k) != nullptr; },
              &closed.forgotten)
          .size();
  counterLastSampledByContext_.shrink();
  // A wave of contexts that ended leaves much freed memory behind (once
  // SeriesOf let them go).
  constexpr size_t kReleaseAfterExpired = 10000;
  closed.releaseMemory = expired >= kReleaseAfterExpired;
  lastCutOffTime_ = cutoffTime;

  if (droppedSinceFlush_ > 0) {
    log::Warnf(
        "Zepstatsd: %d samples of new contexts dropped: the limit of %d contexts or %d MiB of contexts is reached "
        "(zepstatsd_context_limit)",
        droppedSinceFlush_, contextLimit_, aggregator::contextResolver::kMaxBytes >> 20);
    if (contextDropSink_) contextDropSink_(droppedSinceFlush_);
    droppedSinceFlush_ = 0;
  }

  auto count = static_cast<int64_t>(contextResolver_.length());
  contextCount_.store(count, std::memory_order_relaxed);
  if (contextCountSink_) contextCountSink_(count);
  return {std::move(closed), std::move(sketches)};
}

}  // namespace kelvane::aggregator
