// The replay tagger: serves the tagger state recorded with a statsd capture
// while it is replayed (installed as the front's capture tagger).
//
//   auto t = std::make_shared<replay::ReplayTagger>();
//   t->LoadState(state);                        // recorded entities, source "replay"
//   tagger::SetCaptureTagger(t);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/status/health/health.h"
#include "pkg/tagger/tagger_iface.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"

namespace kelvane::tagger::replay {

// The identity of a recorded entity: prefix and UID, joined by "://".
struct EntityId {
  std::string prefix;
  std::string uid;
};

// A recorded entity as the local API carries it.
struct RecordedEntity {
  std::optional<EntityId> id;
  std::string hash;
  std::vector<std::string> highCardinalityTags;
  std::vector<std::string> orchestratorCardinalityTags;
  std::vector<std::string> lowCardinalityTags;
  std::vector<std::string> standardTags;
};

using RecordedState = std::map<std::string, RecordedEntity>;

// The entity ID of a recorded identity, or an error when it is absent.
std::expected<std::string, util::Error> ExtractEntityID(const std::optional<EntityId>& id);

class ReplayTagger final : public Tagger {
 public:
  ReplayTagger() = default;

  void LoadState(const RecordedState* state);

  util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                tagset::TagAccumulator& acc) override;
  std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) override {
    return store_.GetEntity(entity);
  }
  util::Error Init() override;
  TaggerListResponse List(collectors::TagCardinality) override { return store_.List(); }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view entity) override;
  util::Error Stop() override;
  subscriber::Queue Subscribe(collectors::TagCardinality) override { return nullptr; }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                           collectors::TagCardinality c) override {
    return store_.Lookup(entity, c);
  }
  void Unsubscribe(const subscriber::Queue&) override {}

 private:
  tagstore::TagStore store_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  health::Handle health_;
  util::Ticker telemetryTicker_;
};

}  // namespace kelvane::tagger::replay
