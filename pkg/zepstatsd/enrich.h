// Enrichment: one parsed statsd message becomes the shared metric model
// (samples, an event or a service check), with the server's mapper,
// namespace, blocklist, default host and extra tags applied, the special
// tags ("host:", "zr.internal.entity_id:", "zr.internal.card:") taken
// out, the origin decided, and the message counted.
//
// The worker calls, per message (see findMessageType in parser.h):
//   samples.clear();
//   if (auto err = parseMetricMessage(settings, origins, samples, parser, msg, origin, debugOn)) errLog(...);
//   for (auto& s : samples) batcher.appendSample(s);
//
//   metrics::Event& e = ...;  // a slot the caller owns
//   if (auto err = parseEventMessage(settings, parser, msg, origin, e)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/service_check.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/zepstatsd/parser.h"

namespace kelvane::telemetry {
class SimpleCounter;
}  // namespace kelvane::telemetry

namespace kelvane::zepstatsd {

namespace mapper {
class MetricMapper;
}  // namespace mapper

// The server's settings that enrichment reads; written once when the
// server is built, read-only afterwards.
struct EnrichSettings {
  // Absent: no name is mapped.
  std::shared_ptr<const mapper::MetricMapper> mapper;
  // Empty or ending in ".".
  std::string metricPrefix;
  std::vector<std::string> metricPrefixBlacklist;
  std::vector<std::string> metricBlocklist;
  std::string defaultHostname;
  bool entityIDPrecedenceEnabled = false;
  std::vector<std::string> extraTags;
  // tagset::HashTag of each of extraTags, when set with SetExtraTags
  // (otherwise the extra tags are hashed for every sample).
  std::vector<uint64_t> extraTagHashes;

  // Sets extraTags with their hashes.
  void SetExtraTags(std::vector<std::string> tags);
};

// A list of samples that keeps its records when cleared, so that refilling
// it reuses their strings and tag lists instead of allocating.
class SampleList {
 public:
  SampleList() { items_.reserve(1024); }
  explicit SampleList(size_t capacity) { items_.reserve(capacity); }

  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  metrics::MetricSample& operator[](size_t i) { return items_[i]; }
  const metrics::MetricSample& operator[](size_t i) const { return items_[i]; }
  metrics::MetricSample* begin() { return items_.data(); }
  metrics::MetricSample* end() { return items_.data() + size_; }
  const metrics::MetricSample* begin() const { return items_.data(); }
  const metrics::MetricSample* end() const { return items_.data() + size_; }

  // A slot at the end, holding whatever an earlier use left in it: the
  // caller sets every field.
  metrics::MetricSample& Append() {
    if (size_ == items_.size()) items_.emplace_back();
    return items_[size_++];
  }

  // Strings taken out of shrinking tag lists, kept (with their buffers)
  // for the next list that grows, so that tag lists of varying lengths
  // do not free and allocate strings from message to message.
  std::vector<std::string>& spareStrings() { return spare_; }

  // Frees the records with the strings they and the spare list kept (what
  // a burst of long or many-valued messages left), keeping room for `keep`
  // records; the list must be empty. Returns the bytes freed (an estimate).
  size_t Release(size_t keep);
  // What the records and the spare strings hold (an estimate).
  size_t HeldBytes() const;

 private:
  std::vector<metrics::MetricSample> items_;
  size_t size_ = 0;
  std::vector<std::string> spare_;
};

// Exchanges the contents of two samples field by field (cheaper than
// std::swap's three moves of the whole record): how a worker hands a
// sample to its batch while taking back the slot's strings for reuse.
void swapSamples(metrics::MetricSample& a, metrics::MetricSample& b) noexcept;

// One per-origin telemetry entry: `processed` bound to
// {metrics, ok, origin} and {metrics, error, origin}.
struct cachedTagsOriginMap {
  std::string origin;
  std::shared_ptr<telemetry::SimpleCounter> okCnt;
  std::shared_ptr<telemetry::SimpleCounter> errCnt;
};

// The per-origin telemetry cache shared by all workers: at most 200
// origins, the oldest evicted first together with its two series.
class OriginTelemetryCache {
 public:
  static constexpr size_t kMaxOrigins = 200;

  // The entry of `origin`, made (and the oldest evicted) when absent.
  std::shared_ptr<const cachedTagsOriginMap> Get(std::string_view origin) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);
  bool Contains(std::string_view origin) const EXCLUDES(mu_);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable util::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const cachedTagsOriginMap>, StringHash, std::equal_to<>> byOrigin_
      GUARDED_BY(mu_);
  std::deque<std::shared_ptr<const cachedTagsOriginMap>> order_ GUARDED_BY(mu_);
};

// The result of extractTagsMetadata.
struct TagsMetadata {
  std::string host;
  std::string origin;
  std::string k8sOriginID;
  std::string cardinality;
};

// Removes the special tags from `tags` in place (the others keep their
// order) and returns the host, origin, pod origin ID and cardinality.
void extractTagsMetadata(std::vector<std::string>& tags, std::string_view defaultHostname, std::string_view origin,
                         bool entityIDPrecedence, TagsMetadata& out);

// True when the name gets no namespace: the namespace is not empty and the
// name starts with one of the exemptions.
bool isExcluded(std::string_view name, std::string_view metricPrefix,
                const std::vector<std::string>& metricPrefixBlacklist);
bool isMetricBlocklisted(std::string_view name, const std::vector<std::string>& blocklist);

metrics::MetricType enrichMetricType(parsedMetricType t);
std::string_view enrichEventPriority(eventPriority p);
std::string_view enrichEventAlertType(eventAlertType t);
metrics::ServiceCheckStatus enrichServiceCheckStatus(serviceCheckStatus s);

// Appends the samples of one parsed message to `samples` (none when the
// name is blocklisted). `extraTags` are not added here.
// `name` is the parsed (or mapped) name; `mappedTags` are the mapper's
// tags, which come after the message's own and may be special tags.
void enrichMetricSample(const parsedMetricSample& parsed, std::span<const std::string> mappedTags,
                        std::string_view name, const EnrichSettings& settings, std::string_view origin,
                        SampleList& samples);

// Parses one metric message and appends its samples to `samples`. On error
// `samples` is unchanged. Counts MetricParseErrors / MetricPackets and
// `processed`; with originTelemetry on and a non-empty origin, the
// per-origin counters of `origins` are used.
util::Error parseMetricMessage(const EnrichSettings& settings, OriginTelemetryCache& origins, SampleList& samples,
                               parser& p, std::string_view message, std::string_view origin, bool originTelemetry);

// The samples of metric messages one worker produced, added to the shared
// counters (MetricPackets and processed{ok}) once per packet list rather
// than once per message: the counters are shared by every worker.
//
//   MetricMessageTally tally;
//   parseMetricMessage(settings, origins, samples, parser, msg, origin, debugOn, &tally);  // per message
//   tally.Flush();                                                                        // per packet list
struct MetricMessageTally {
  int64_t samples = 0;
  // Adds what was counted to the shared counters and starts again from 0.
  void Flush();
};

// As above; the samples of messages counted without per-origin counters go
// to `tally` (nullptr: to the shared counters at once). Errors are counted
// at once.
util::Error parseMetricMessage(const EnrichSettings& settings, OriginTelemetryCache& origins, SampleList& samples,
                               parser& p, std::string_view message, std::string_view origin, bool originTelemetry,
                               MetricMessageTally* tally);

// Parses one event message into `out` (every field set). Counts
// EventParseErrors / EventPackets and `processed`.
util::Error parseEventMessage(const EnrichSettings& settings, parser& p, std::string_view message,
                              std::string_view origin, metrics::Event& out);

// Parses one service-check message into `out` (every field set). Counts
// ServiceCheckParseErrors / ServiceCheckPackets and `processed`.
util::Error parseServiceCheckMessage(const EnrichSettings& settings, parser& p, std::string_view message,
                                     std::string_view origin, metrics::ServiceCheck& out);

}  // namespace kelvane::zepstatsd
