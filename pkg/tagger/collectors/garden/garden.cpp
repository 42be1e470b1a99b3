/*
 * Turns the containers of a Cloud Foundry cell into tag reports, one batch per pull. Detect picks
 * the source and stores the output queue, so it must succeed before Pull runs. Pull asks
 * extractTags for the current handles, compares them with those of the previous pull in `seen_`,
 * and sends reports for the present ones and deletions for the vanished ones.
 */
#include "pkg/tagger/collectors/garden/garden.h"

#include <mutex>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/strfmt.h"

namespace kelvane::tagger::collectors {

namespace {
std::string GardenEntity(const std::string& handle) {
  return handle.empty() ? std::string() : "container_id://" + handle;
}
}  // namespace

std::expected<CollectionMode, util::Error> GardenCollector::Detect(const util::Context&, TagInfoChan* out) {
  // A utility given to the constructor skips both the feature check and the process-wide lookup.
  if (!fixed_) {
    if (!config::IsFeaturePresent(config::kCloudFoundry)) return NoCollection;
    auto g = cloudfoundry::GetGardenUtil();
    if (!g) return std::unexpected(g.error());
    gardenUtil_ = *g;
  }
  if (config::Global().GetBool("fleetward.enabled")) {
    // Cleared first, so a failed attempt leaves extractTags on the local Garden path.
    fleetwardEnabled_ = false;
    auto client = fleetward::GetFleetwardClient();
    if (!client) {
      (void)log::Errorf("Could not initialise the communication with the fleetward: %s", client.error());
      if (retry::IsErrPermaFail(client.error())) (void)log::Error("Permanent failure in communication with the fleetward");
      return std::unexpected(client.error());
    }
    fleetwardClient_ = *client;
    fleetwardEnabled_ = true;
  }
  infoOut_ = out;
  return PullCollection;
}

std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GardenCollector::extractTags(
    const std::string& nodename) {
  // The fleetward knows the applications of every container of the node.
  if (fleetwardEnabled_ && fleetwardClient_) return fleetwardClient_->GetCFAppsMetadataForNode(nodename);
  log::Debug("Fleetward not enabled or misconfigured, tagging CF viz with container id only");
  auto list = gardenUtil_->GetGardenContainers();
  if (!list) return std::unexpected(util::Errorf("cannot get container list from local garden API: %v", list.error()));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& h : *list) {
    out[h] = {util::Sprintf("%s:%s", "container_name", h), util::Sprintf("%s:%s", "viz_instance_guid", h)};
  }
  return out;
}

util::Error GardenCollector::Pull(const util::Context&) {
  auto tags = extractTags(config::Global().GetString("bosh_id"));
  // Returning here leaves `seen_` untouched: a failed pull deletes nothing, and the next good one
  // still compares with the last known handles.
  if (!tags) return tags.error();
  TagInfoBatch batch;
  std::set<std::string> now;
  for (auto& [handle, list] : *tags) {
    now.insert(handle);
    // The tags are moved out of the map, but the handle is its const key and stays valid.
    batch.push_back(TagInfo{.Source = std::string(kGardenCollectorName), .Entity = GardenEntity(handle),
                            .HighCardTags = std::move(list)});
  }
  // A handle seen at the previous pull and now absent: its tags go.
  for (const auto& gone : seen_) {
    if (now.contains(gone)) continue;
    batch.push_back(
        TagInfo{.Source = std::string(kGardenCollectorName), .Entity = GardenEntity(gone), .DeleteEntity = true});
  }
  // Must follow the loop above, which still needs the old set. With {h1, h2} before and {h2} now,
  // h1 is deleted once and then forgotten.
  seen_ = std::move(now);
  (void)infoOut_->Send(std::move(batch));
  return {};
}

void RegisterGardenCollector() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCollector(std::string(kGardenCollectorName), [] { return std::make_unique<GardenCollector>(); },
                      NodeRuntime);
  });
}

}  // namespace kelvane::tagger::collectors
