/*
 * Keeps the process-wide origin tag hook with its optional predicate, and reads samples through
 * them. The two are separate atomics that readers load without a lock, hook first. A compact
 * sample takes its name and tags from its description, and the predicate gets empty origin fields
 * for it.
 */
#include "pkg/metrics/metric_sample.h"

#include <atomic>

namespace kelvane::metrics {

namespace {
std::atomic<EnrichTagsFunc> g_enrich{nullptr};
std::atomic<EnrichNeededFunc> g_needed{nullptr};
}  // namespace

void SetEnrichTagsFunc(EnrichTagsFunc fn, EnrichNeededFunc needed) {
  // Removal clears the hook before the predicate. Installation stores the predicate first, so a
  // reader that acquires the new hook also sees the predicate stored before it.
  if (fn == nullptr) g_enrich.store(nullptr, std::memory_order_release);
  g_needed.store(needed, std::memory_order_release);
  if (fn != nullptr) g_enrich.store(fn, std::memory_order_release);
}

bool NeedsOriginTags(const MetricSample& s) {
  if (g_enrich.load(std::memory_order_acquire) == nullptr) return false;
  EnrichNeededFunc needed = g_needed.load(std::memory_order_acquire);
  if (needed == nullptr) return true;
  // A compact sample has no origin fields (its record's are stale).
  if (s.Desc != nullptr) return needed({}, {}, {});
  return needed(s.OriginID, s.K8sOriginID, s.Cardinality);
}

bool CompactSamplesNeedOriginTags() {
  if (g_enrich.load(std::memory_order_acquire) == nullptr) return false;
  EnrichNeededFunc needed = g_needed.load(std::memory_order_acquire);
  return needed == nullptr || needed({}, {}, {});
}

bool EnrichTagsInstalled() { return g_enrich.load(std::memory_order_acquire) != nullptr; }

MetricSample MetricSample::Full() const {
  if (Desc == nullptr) return *this;
  // Starts from the description for name, host, tags and origin fields, then overwrites what
  // belongs to this sample.
  MetricSample out = *Desc;
  out.Value = Value;
  // A compact sample's raw value counts for sets only.
  if (Mtype == MetricType::Set) {
    out.RawValue = RawValue;
  } else {
    out.RawValue.clear();
  }
  out.Mtype = Mtype;
  out.SampleRate = SampleRate;
  out.Timestamp = Timestamp;
  out.FlushFirstValue = FlushFirstValue;
  out.ContextKey = ContextKey;
  return out;
}

void MetricSample::GetTags(tagset::TagAccumulator& acc) const {
  if (Desc != nullptr) {
    Desc->GetTags(acc);
    return;
  }
  if (const TextList* shared = SharedTexts()) {
    const TextList& l = *shared;
    // Starts at 1 because text 0 is the host.
    for (size_t i = 1; i < l.size(); ++i) acc.AppendBorrowed(std::span<const std::string>(&l[i], 1));
  } else if (tagHashes.size() == Tags.size()) {
    acc.AppendBorrowedWithHashes(Tags, tagHashes);
  } else {
    acc.AppendBorrowed(Tags);
  }
  if (EnrichTagsFunc fn = g_enrich.load(std::memory_order_acquire)) {
    EnrichNeededFunc needed = g_needed.load(std::memory_order_acquire);
    if (needed == nullptr || needed(OriginID, K8sOriginID, Cardinality)) fn(acc, OriginID, K8sOriginID, Cardinality);
  }
}

}  // namespace kelvane::metrics
