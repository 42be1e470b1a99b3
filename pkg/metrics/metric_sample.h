// What a check or the statsd server submits: samples and histogram
// buckets, and the read interface the context resolvers use on both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/metric_type.h"
#include "pkg/metrics/text_pool.h"
#include "pkg/tagset/tagset.h"

namespace kelvane::metrics {

// One submitted value. What a compact sample (see Desc) carries comes first,
// in the record's first cache line: the statsd workers write only that
// line of a compact sample and the aggregator reads only it.
struct alignas(64) MetricSample {
  // A compact sample of a context its statsd worker has seen before: the
  // name, host, tags and origin fields (and the context key) are those of
  // *Desc, a record the worker keeps; this record's own are left as they
  // were (stale) and only its value, raw value (sets only), type, rate,
  // timestamp and context key count. The description's origin fields are
  // empty (a sample with an origin is never compact), so a compact sample
  // has none.
  const MetricSample* Desc = nullptr;
  // The context key of this sample as the statsd time sampler computes it,
  // when the producer computed it ahead (the statsd workers do, on their
  // own threads, so the aggregator finds a known context without reading
  // its tags). Whoever changes Name, Host or Tags afterwards must clear it.
  std::optional<uint64_t> ContextKey;
  double Value = 0;
  // Client-side sampling rate; 1 when the client did not sample.
  double SampleRate = 1;
  // Seconds since the Unix epoch.
  double Timestamp = 0;
  MetricType Mtype = MetricType::Gauge;
  // A monotonic count reports its first value instead of only differences.
  bool FlushFirstValue = false;
  // DescOwner holds the sample's shared texts (ShareTexts).
  bool OwnerIsTexts = false;
  // The value as submitted in text form; a Set counts distinct RawValues.
  std::string RawValue;
  std::string Name;
  std::vector<std::string> Tags;
  // The hashes of Tags (tagset::HashTag), when whoever filled Tags had
  // them at hand (the statsd parser does); used only when it has exactly
  // one hash per tag, otherwise the tags are hashed when needed. Whoever
  // changes Tags afterwards must clear it.
  std::vector<uint64_t> tagHashes;
  // Empty means none.
  std::string Host;
  // Tagger entity of the sender (statsd origin detection).
  std::string OriginID;
  // Tagger entity given by the client.
  std::string K8sOriginID;
  // Tag cardinality asked for by the client; empty for the default.
  std::string Cardinality;
  // Keeps alive what the Desc fields of a batch point at; set on one record
  // of the batch and dropped when the batch goes back to its pool.
  // Or, when OwnerIsTexts is set, holds the sample's shared texts (see
  // SharedTexts).
  std::shared_ptr<const void> DescOwner;

  // The record holding this sample's name, host, tags and origin fields.
  const MetricSample& Described() const { return Desc != nullptr ? *Desc : *this; }

  std::string_view GetName() const { return Described().Name; }
  std::string_view GetHost() const {
    const MetricSample& d = Described();
    const TextList* shared = d.SharedTexts();
    return shared != nullptr ? std::string_view((*shared)[0]) : std::string_view(d.Host);
  }
  // A check's texts kept from one run to the next and shared by its
  // samples: the host, then the tags (sorted, de-duplicated, the check's
  // own among them). When set they are read in place of Host and Tags,
  // which stay empty. Kept in DescOwner: a sample of a check is never a
  // compact one, and the record stays as small.
  const TextList* SharedTexts() const {
    return OwnerIsTexts ? static_cast<const TextList*>(DescOwner.get()) : nullptr;
  }
  void ShareTexts(std::shared_ptr<const TextList> texts) {
    DescOwner = std::move(texts);
    OwnerIsTexts = DescOwner != nullptr;
  }
  // Appends Tags (borrowed: the sample must stay unchanged until the
  // accumulator is reset), then the origin tags of the sender (see
  // SetEnrichTagsFunc).
  void GetTags(tagset::TagAccumulator& acc) const;
  // A record with the same values and its own copy of the tags.
  MetricSample Copy() const { return *this; }
  // A record with every field of its own: for a compact sample, its
  // description with this sample's value, raw value, type, rate and time.
  MetricSample Full() const;
};

// One bucket of a histogram submitted by a check.
struct HistogramBucket {
  std::string Name;
  // Number of values in the bucket.
  int64_t Value = 0;
  double LowerBound = 0;
  // Positive infinity allowed.
  double UpperBound = 0;
  // Value is a running total and only its increase counts.
  bool Monotonic = false;
  std::vector<std::string> Tags;
  std::string Host;
  double Timestamp = 0;
  // The first running total of a monotonic bucket is reported instead of
  // only remembered.
  bool FlushFirstValue = false;

  std::string_view GetName() const { return Name; }
  std::string_view GetHost() const { return Host; }
  // Appends Tags only (borrowed, as for a sample): buckets get no origin
  // tags.
  void GetTags(tagset::TagAccumulator& acc) const { acc.AppendBorrowed(Tags); }
};

bool EnrichTagsInstalled();
struct MetricSample;
// True while a hook is installed and it has something to add for this
// sample (see SetEnrichTagsFunc).
bool NeedsOriginTags(const MetricSample& s);
// The same for any compact sample (MetricSample::Desc set): they have no
// origin fields, so one answer holds for all of them.
bool CompactSamplesNeedOriginTags();

// How the context resolvers read a sample or a bucket. A small view, made
// implicitly from either record; it must not outlive the record.
class MetricSampleContext {
 public:
  MetricSampleContext(const MetricSample& s) : record_(&s), sample_(&s.Described()) {}  // NOLINT: implicit by design
  MetricSampleContext(const HistogramBucket& b) : bucket_(&b) {}  // NOLINT: implicit by design

  std::string_view GetName() const { return sample_ ? sample_->GetName() : bucket_->GetName(); }
  std::string_view GetHost() const { return sample_ ? sample_->GetHost() : bucket_->GetHost(); }
  // The key computed ahead by the sample's producer, if any (never for a
  // bucket, nor while origin tags are added: those are read at resolution).
  std::optional<uint64_t> GetContextKey() const {
    // Read from the record itself: a known context is found without
    // touching a compact sample's description.
    if (!record_ || !record_->ContextKey || NeedsOriginTags(*record_)) return std::nullopt;
    return record_->ContextKey;
  }
  // The sample's shared texts (MetricSample::SharedTexts) and their
  // holder, if it has any; never for a bucket.
  const TextList* GetSharedTexts() const { return sample_ ? sample_->SharedTexts() : nullptr; }
  const std::shared_ptr<const void>& GetSharedTextsOwner() const { return sample_->DescOwner; }
  void GetTags(tagset::TagAccumulator& acc) const {
    if (sample_) {
      sample_->GetTags(acc);
    } else {
      bucket_->GetTags(acc);
    }
  }

 private:
  const MetricSample* record_ = nullptr;
  const MetricSample* sample_ = nullptr;
  const HistogramBucket* bucket_ = nullptr;
};

// The tagger's hook that adds the tags of a sample's origin entities
// (origin ID, Kubernetes origin ID, cardinality text) to an accumulator.
// Until the tagger installs one, samples get no origin tags.
using EnrichTagsFunc = void (*)(tagset::TagAccumulator& acc, std::string_view origin_id,
                                std::string_view k8s_origin_id, std::string_view cardinality);

// Tells whether the hook would add anything for these origin fields; a
// sample it answers false for is not handed to the hook and keeps the
// context key its producer computed.
using EnrichNeededFunc = bool (*)(std::string_view origin_id, std::string_view k8s_origin_id,
                                  std::string_view cardinality);

// Installs the hook (nullptr removes it); without `needed` every sample is
// handed to it. Safe to call while samples are being read.
void SetEnrichTagsFunc(EnrichTagsFunc fn, EnrichNeededFunc needed = nullptr);
// True while a hook is installed.
bool EnrichTagsInstalled();

}  // namespace kelvane::metrics
