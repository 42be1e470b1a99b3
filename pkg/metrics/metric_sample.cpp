#include "pkg/metrics/metric_sample.h"

#include <atomic>

namespace kelvane::metrics {

namespace {
std::atomic<EnrichTagsFunc> g_enrich{nullptr};
}  // namespace

void SetEnrichTagsFunc(EnrichTagsFunc fn) { g_enrich.store(fn, std::memory_order_release); }

bool EnrichTagsInstalled() { return g_enrich.load(std::memory_order_acquire) != nullptr; }

void MetricSample::GetTags(tagset::TagAccumulator& acc) const {
  if (tagHashes.size() == Tags.size()) {
    acc.AppendBorrowedWithHashes(Tags, tagHashes);
  } else {
    acc.AppendBorrowed(Tags);
  }
  if (EnrichTagsFunc fn = g_enrich.load(std::memory_order_acquire)) {
    fn(acc, OriginID, K8sOriginID, Cardinality);
  }
}

}  // namespace kelvane::metrics
