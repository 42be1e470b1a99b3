// The tag collector "cloudfoundry" (pull): on a Cloud Foundry cell, the
// high-cardinality tags of every container ("container_id://<handle>"):
// with `fleetward.enabled`, those the fleetward knows for the node
// (`bosh_id`); otherwise every Garden container's handle as container_name
// and viz_instance_guid tags. A handle gone since the previous pull gets a
// deletion record.
//
//   collectors::RegisterGardenCollector();   // files "cloudfoundry" in DefaultCatalog()
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/tagger/collectors/types.h"
#include "pkg/util/cloudfoundry/garden.h"

namespace kelvane::fleetward {
class FleetwardClientInterface;
}  // namespace kelvane::fleetward

namespace kelvane::tagger::collectors {

inline constexpr std::string_view kGardenCollectorName = "cloudfoundry";

class GardenCollector final : public Collector, public Puller {
 public:
  GardenCollector() = default;
  // Uses `garden` instead of the process-wide utility (tests).
  explicit GardenCollector(cloudfoundry::GardenUtilInterface* garden) : gardenUtil_(garden), fixed_(true) {}

  std::expected<CollectionMode, util::Error> Detect(const util::Context& ctx, TagInfoChan* out) override;
  util::Error Pull(const util::Context& ctx) override;

  std::expected<std::map<std::string, std::vector<std::string>>, util::Error> extractTags(const std::string& nodename);

 private:
  TagInfoChan* infoOut_ = nullptr;
  cloudfoundry::GardenUtilInterface* gardenUtil_ = nullptr;
  bool fixed_ = false;
  // Set at detection when `fleetward.enabled` and the client was obtained.
  std::shared_ptr<fleetward::FleetwardClientInterface> fleetwardClient_;
  bool fleetwardEnabled_ = false;
  // The handles of the previous pull (used by the puller only).
  std::set<std::string> seen_;
};

// Files the collector (detected only when the "cloudfoundry" feature is
// present) and the source's priority; idempotent.
void RegisterGardenCollector();

}  // namespace kelvane::tagger::collectors
