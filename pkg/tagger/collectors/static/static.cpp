/*
 * Sends the configured tags once, during detection, when `eks_fargate` is set; otherwise it
 * declines and sends nothing. Registration runs at most once per process.
 */
#include "pkg/tagger/collectors/static/static.h"

#include <mutex>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::tagger::collectors {

std::expected<CollectionMode, util::Error> StaticCollector::Detect(const util::Context&, TagInfoChan* out) {
  const config::Config& cfg = cfg_ != nullptr ? *cfg_ : config::Global();
  if (!cfg.GetBool("eks_fargate")) return NoCollection;
  TagInfo info;
  info.Source = std::string(kStaticCollectorName);
  info.Entity = std::string(kGlobalEntity);
  // Read at this moment only: a later change of `tags` is not picked up, since Pull does nothing.
  info.LowCardTags = cfg.GetStringSlice("tags");
  if (out != nullptr) out->Send({std::move(info)});
  return PullCollection;
}

void RegisterStaticCollector() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCollector(
        std::string(kStaticCollectorName), [] { return std::make_unique<StaticCollector>(); }, NodeOrchestrator);
  });
}

}  // namespace kelvane::tagger::collectors
