// What tag collectors report and how the tagger finds them: tag
// cardinalities, the TagInfo report, the collector interfaces, the
// process-wide catalog of collectors and the priorities of tag sources.
//
//   collectors::TagInfo info{.Source = "workloadmeta-container",
//                            .Entity = "container_id://3f2a",
//                            .LowCardTags = {"image_name:redis"}};
//   out->Send({info});                       // the tag store's input queue
//   auto card = collectors::StringToTagCardinality("orch");   // 1
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::tagger::collectors {

// How many distinct values a tag can take across entities. A request at a
// cardinality gets the tags of that grade and of every lower one.
using TagCardinality = int32_t;
inline constexpr TagCardinality LowCardinality = 0;
inline constexpr TagCardinality OrchestratorCardinality = 1;
inline constexpr TagCardinality HighCardinality = 2;

// "low", "orchestrator", "high", "unknown" for any other value.
std::string_view TagCardinalityToString(TagCardinality c);
// Case-insensitive "low", "orchestrator" (or "orch"), "high"; anything else
// gives low and "unsupported value %s received for tag cardinality".
std::expected<TagCardinality, util::Error> StringToTagCardinality(std::string_view text);

// One report of one source about one entity. A report replaces everything
// the same source said earlier about the same entity.
struct TagInfo {
  std::string Source;
  std::string Entity;
  std::vector<std::string> HighCardTags;
  std::vector<std::string> OrchestratorCardTags;
  std::vector<std::string> LowCardTags;
  std::vector<std::string> StandardTags;
  bool DeleteEntity = false;
  // Zero: never.
  util::Time ExpiryDate{};
};

using TagInfoBatch = std::vector<TagInfo>;
// The tag store's input queue (50 batches).
using TagInfoChan = util::Chan<TagInfoBatch>;

enum CollectionMode : int32_t { NoCollection = 0, PullCollection = 1, StreamCollection = 2 };

class Collector {
 public:
  virtual ~Collector() = default;
  // Decides whether the collector applies here; keeps `out` to send to.
  virtual std::expected<CollectionMode, util::Error> Detect(const util::Context& ctx, TagInfoChan* out) = 0;
};

// A collector that is polled every 5 seconds.
class Puller {
 public:
  virtual ~Puller() = default;
  virtual util::Error Pull(const util::Context& ctx) = 0;
};

// A collector that runs in a task of its own until Stop.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual util::Error Stop() = 0;
  virtual util::Error Stream() = 0;
};

using CollectorFactory = std::function<std::unique_ptr<Collector>()>;
using Catalog = std::map<std::string, CollectorFactory>;

// The rank of a tag source in the tag store's merge; unlisted sources have 0.
using CollectorPriority = int32_t;
inline constexpr CollectorPriority NodeRuntime = 0;
inline constexpr CollectorPriority NodeOrchestrator = 1;

// Filled during process start (RegisterCollector), read afterwards.
Catalog& DefaultCatalog();
const std::map<std::string, CollectorPriority>& CollectorPriorities();
CollectorPriority PriorityOf(std::string_view source);

// Files `factory` (when set) in the catalog and `priority` in the priorities.
void RegisterCollector(const std::string& name, CollectorFactory factory, CollectorPriority priority);

}  // namespace kelvane::tagger::collectors
