#include "pkg/aggregator/check_sampler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "pkg/aggregator/seconds.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/log/log.h"

namespace kelvane::aggregator {

namespace {

double Seconds(util::Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

CheckSampler::CheckSampler(int64_t expirationCount, bool expireMetrics, util::Duration statefulTimeout)
    : contextResolver_(expirationCount), metrics_(expireMetrics, Seconds(statefulTimeout)) {}

std::unique_ptr<CheckSampler> newCheckSampler(int64_t expirationCount, bool expireMetrics,
                                              util::Duration statefulTimeout) {
  return std::make_unique<CheckSampler>(expirationCount, expireMetrics, statefulTimeout);
}

void CheckSampler::addSample(const metrics::MetricSample& sample) {
  Settle();
  ckey::ContextKey key = contextResolver_.trackContext(sample);
  // With an interval of 1 second a Counter's rate is its sum and a
  // histogram's count is its weighted count.
  if (auto err = metrics_.AddSample(key, sample, sample.Timestamp, 1, &telemetry_)) {
    log::Debugf("Ignoring sample '%s' on host '%s' and tags '%s': %s", sample.Name, sample.Host, sample.Tags, err);
  }
}

void CheckSampler::addBucket(const metrics::HistogramBucket& bucket) {
  Settle();
  if (bucket.Value < 0) {
    log::Warnf("Negative bucket value %d for metric %s discarding", bucket.Value, bucket.Name);
    return;
  }
  if (bucket.Value == 0) return;
  if (bucket.UpperBound - bucket.LowerBound < 0) {
    log::Warnf("Negative bucket range [%f-%f] for metric %s discarding", bucket.LowerBound, bucket.UpperBound,
               bucket.Name);
    return;
  }

  ckey::ContextKey key = contextResolver_.trackContext(bucket);
  int64_t value = bucket.Value;
  if (bucket.Monotonic) {
    auto it = lastBucketValue_.find(key);
    bool hadPrevious = it != lastBucketValue_.end();
    int64_t previous = hadPrevious ? it->second : 0;
    lastBucketValue_[key] = bucket.Value;
    if (!hadPrevious && !bucket.FlushFirstValue) return;  // the first total only seeds
    value = bucket.Value - previous;
  }
  if (value < 0) {
    log::Warnf("Negative bucket delta %d for metric %s discarding", value, bucket.Name);
    return;
  }
  if (value == 0) return;

  int64_t ts = TruncSeconds(bucket.Timestamp);
  auto count = static_cast<uint64_t>(value);
  if (std::isinf(bucket.UpperBound) && bucket.UpperBound > 0) {
    sketchMap_.insertInterp(ts, key, bucket.LowerBound, bucket.LowerBound, count);
    return;
  }
  log::Tracef("Interpolating %d values over the [%f-%f] bucket", value, bucket.LowerBound, bucket.UpperBound);
  sketchMap_.insertInterp(ts, key, bucket.LowerBound, bucket.UpperBound, count);
}

void CheckSampler::commitSeries(double timestamp) {
  // The run's series go straight into the list waiting for the flush, and
  // get their names where they lie: a series is not moved again before the
  // flush takes the list.
  // (a list given back by the serializer, when one is that large; with the
  // room a flush appends to a list it sends as it is)
  // The room is for every sampler (a flush reserves that much; one that
  // has to grow a list doubles it), and for what a flush appends.
  const size_t room = std::max(lastFlushCount_, series_.size() + metrics_.metrics().size()) + kFlushAppendRoom;
  if (series_.capacity() == 0 && lastFlushCount_ > 0) {
    series_ = metrics::SeriesWithRoom(room);
  } else if (series_.capacity() < room && series_.empty()) {
    series_.reserve(room);
  }
  const size_t first = series_.size();
  std::map<ckey::ContextKey, util::Error> errors;
  metrics_.FlushInto(timestamp, series_, errors);
  for (const auto& [key, err] : errors) {
    if (const Context* ctx = contextResolver_.get(key)) {
      log::Infof("No value returned for check metric '%s' on host '%s' and tags '%s': %s", ctx->Name(), ctx->Host(),
                 ctx->Tags(), err);
    } else {
      log::Errorf("Can't resolve context of error '%s': inconsistent context resolver state: context with key '%v' "
                  "is not tracked",
                  err, key);
    }
  }
  size_t kept = first;
  // The contexts lie in a large table and on the heap apart: the slot of
  // a series' context is asked for a few series ahead, the context itself
  // once its slot is there.
  constexpr size_t kSlotAhead = 8;
  constexpr size_t kContextAhead = 4;
  const auto owner = contextResolver_.textsOwner();
  const metrics::SerieLabel sourceType("System");  // one text for all
  for (size_t i = first; i < series_.size(); ++i) {
    if (i + kSlotAhead < series_.size()) contextResolver_.prefetch(series_[i + kSlotAhead].ContextKey);
    if (i + kContextAhead < series_.size()) {
      if (const Context* next = contextResolver_.get(series_[i + kContextAhead].ContextKey)) next->Prefetch(0);
    }
    metrics::Serie& serie = series_[i];
    const Context* ctx = contextResolver_.get(serie.ContextKey);
    if (!ctx) {
      log::Errorf("Ignoring all metrics on context key '%v': inconsistent context resolver state: the context is "
                  "not tracked",
                  serie.ContextKey);
      continue;
    }
    if (serie.NameSuffix.empty()) {
      serie.Name = metrics::SerieText(*ctx, metrics::SerieText::kName, owner);
    } else {
      serie.Name = ctx->Name() + serie.NameSuffix;
    }
    serie.Tags = metrics::SerieTags(*ctx, owner);
    serie.Host = metrics::SerieText(*ctx, metrics::SerieText::kHost, owner);
    serie.SourceTypeName = sourceType;
    serie.Interval = 0;
    if (kept != i) series_[kept] = std::move(serie);
    ++kept;
  }
  series_.erase(series_.begin() + static_cast<std::ptrdiff_t>(kept), series_.end());
}

void CheckSampler::commitSketches(double timestamp) {
  // A context can be gone only when a check commits three times within one
  // second; its sketch goes with it.
  sketchMap_.flushSeriesBefore(
      TruncSeconds(timestamp), [this](ckey::ContextKey key) { return contextResolver_.get(key); }, 0, sketches_);
}

void CheckSampler::commit(double timestamp) {
  Settle();
  pendingCommit_ = timestamp;
}

void CheckSampler::commitNow(double timestamp) {
  commitSeries(timestamp);
  commitSketches(timestamp);
  metrics_.RemoveExpired(timestamp);
  auto expired = contextResolver_.expireContexts();
  for (auto key : expired) lastBucketValue_.erase(key);
  metrics_.Expire(expired, timestamp);
}

std::pair<metrics::Series, metrics::SketchSeriesList> CheckSampler::flush() {
  Settle();
  // The next list gets the room of this one at its first commit.
  lastFlushCount_ = series_.size();
  return {std::exchange(series_, {}), std::exchange(sketches_, {})};
}

}  // namespace kelvane::aggregator
