// The tag collector "static": on EKS Fargate (`eks_fargate`), where no
// runtime or kubelet collector sees the workload, the configured `tags`
// filed once as the low-cardinality tags of the global entity. Elsewhere
// its detection skips it.
//
//   collectors::RegisterStaticCollector();   // files "static" in DefaultCatalog()
#pragma once

#include <string_view>

#include "pkg/tagger/collectors/types.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::tagger::collectors {

inline constexpr std::string_view kStaticCollectorName = "static";
// The entity that stands for the whole node.
inline constexpr std::string_view kGlobalEntity = "internal://global-entity-id";

class StaticCollector final : public Collector, public Puller {
 public:
  // Reads `eks_fargate` and `tags` of `cfg` (the process-wide configuration
  // when null) at detection.
  explicit StaticCollector(const config::Config* cfg = nullptr) : cfg_(cfg) {}

  std::expected<CollectionMode, util::Error> Detect(const util::Context& ctx, TagInfoChan* out) override;
  // The tags were filed at detection: nothing changes while the process runs.
  util::Error Pull(const util::Context&) override { return {}; }

 private:
  const config::Config* cfg_;
};

// Files the collector with priority NodeOrchestrator; idempotent.
void RegisterStaticCollector();

}  // namespace kelvane::tagger::collectors
