#include "pkg/tagger/replay/tagger.h"

#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/log/log.h"

namespace kelvane::tagger::replay {

std::expected<std::string, util::Error> ExtractEntityID(const std::optional<EntityId>& id) {
  if (!id) return std::unexpected(util::Error("Invalid entityID argument"));
  return id->prefix + "://" + id->uid;
}

void ReplayTagger::LoadState(const RecordedState* state) {
  if (state == nullptr) return;
  collectors::TagInfoBatch batch;
  for (const auto& [key, e] : *state) {
    auto id = ExtractEntityID(e.id);
    if (!id) {
      log::Errorf("Error getting identity ID for %v: %v", key, id.error());
      continue;
    }
    batch.push_back(collectors::TagInfo{.Source = "replay",
                                        .Entity = *id,
                                        .HighCardTags = e.highCardinalityTags,
                                        .OrchestratorCardTags = e.orchestratorCardinalityTags,
                                        .LowCardTags = e.lowCardinalityTags,
                                        .StandardTags = e.standardTags});
  }
  // One record per batch, as each entry is applied on its own.
  for (auto& info : batch) store_.ProcessTagInfo({std::move(info)});
  log::Debugf("Loaded %v elements into tag store", state->size());
}

util::Error ReplayTagger::Init() {
  health_ = health::RegisterLiveness("tagger");
  telemetryTicker_ = util::RealClock().NewTicker(std::chrono::minutes(1));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  return {};
}

util::Error ReplayTagger::Stop() {
  if (cancel_) cancel_();
  telemetryTicker_.Stop();
  if (health_) {
    if (util::Error err = health::Deregister(health_)) return err;
  }
  log::Info("replay tagger stopped successfully");
  return {};
}

util::Error ReplayTagger::AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                            tagset::TagAccumulator& acc) {
  tagset::HashedTags tags = store_.LookupHashed(entity, c);
  if (tags.Len() == 0) {
    telemetry::QueriesByCardinality(c).EmptyTags->Inc();
    return {};
  }
  telemetry::QueriesByCardinality(c).Success->Inc();
  acc.AppendHashed(tags);
  return {};
}

std::expected<std::vector<std::string>, util::Error> ReplayTagger::Standard(std::string_view entity) {
  return store_.LookupStandard(entity);
}

}  // namespace kelvane::tagger::replay
