// The tagger front: the process-wide functions the rest of the agent calls
// for tags, in front of the default tagger (the local one) and an optional
// capture tagger (a replay tagger while a recorded capture is replayed),
// which is asked first. Also the statsd enrichment hook.
//
//   tagger::SetDefaultTagger(tagger::local::NewTagger(collectors::DefaultCatalog()));
//   if (auto err = tagger::Init()) log::Errorf("failed to start the tagger: %s", err);
//   auto tags = tagger::Tag("container_id://3f2a", tagger::ChecksCardinality());
//   metrics::SetEnrichTagsFunc(&tagger::EnrichTags);
//   tagger::Stop();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/tagger_iface.h"
#include "pkg/tagger/types/types.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::tagger {

inline constexpr std::string_view kOrchestratorScopeEntityID = "internal://orchestrator-scope-entity-id";

// Installs the default tagger (before concurrent use; the previous one is
// kept alive until the process ends).
void SetDefaultTagger(std::shared_ptr<Tagger> t);
// Reads the cardinalities and initialises the default tagger once; later
// calls return the first result.
util::Error Init();
util::Error Init(config::Config& cfg);
// Stops the default tagger.
void Stop();

void SetCaptureTagger(std::shared_ptr<Tagger> t);
void ResetCaptureTagger();

collectors::TagCardinality ChecksCardinality();
collectors::TagCardinality ZepstatsdCardinality();

std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity, collectors::TagCardinality c);
std::expected<std::pair<std::vector<std::string>, std::string>, util::Error> TagWithHash(std::string_view entity,
                                                                                         collectors::TagCardinality c);
std::expected<std::vector<std::string>, util::Error> StandardTags(std::string_view entity);
std::expected<types::Entity, util::Error> GetEntity(std::string_view entity);
util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c, tagset::TagAccumulator& acc);
TaggerListResponse List(collectors::TagCardinality c);
// A subscription to the default tagger's entity changes (nullptr when it has
// none); the first batch holds every known entity as added.
subscriber::Queue Subscribe(collectors::TagCardinality c);
void Unsubscribe(const subscriber::Queue& q);
util::Error OrchestratorScopeTagBuilder(tagset::TagAccumulator& acc);
// Tags of the container the agent runs in ("empty entity ID" outside one).
std::expected<std::vector<std::string>, util::Error> AgentTags(collectors::TagCardinality c);

// Adds the tags of a sample's origins at the asked cardinality (the hook
// metrics::SetEnrichTagsFunc takes).
void EnrichTags(tagset::TagAccumulator& acc, std::string_view originFromSocket, std::string_view originFromClient,
                std::string_view cardinality);
// Whether EnrichTags would ask anything for these fields: an origin, or a
// cardinality that resolves to orchestrator.
bool NeedsEnrichment(std::string_view originFromSocket, std::string_view originFromClient,
                     std::string_view cardinality);

// Forgets the taggers, the init guard and the cardinalities.
void ResetForTest();

}  // namespace kelvane::tagger
