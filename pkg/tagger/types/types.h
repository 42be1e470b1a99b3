// The tagger's view of one entity and the change events subscribers get.
//
//   types::Entity e{.ID = "container_id://3f2a", .LowCardinalityTags = {"image_name:redis"}};
//   std::vector<std::string> tags = e.GetTags(collectors::HighCardinality);
//   types::Entity low = e.Copy(collectors::LowCardinality);   // high and orchestrator emptied
#pragma once

#include <string>
#include <vector>

#include "pkg/tagger/collectors/types.h"

namespace kelvane::tagger::types {

struct Entity {
  std::string ID;
  std::vector<std::string> HighCardinalityTags;
  std::vector<std::string> OrchestratorCardinalityTags;
  std::vector<std::string> LowCardinalityTags;
  std::vector<std::string> StandardTags;
  // Empty when not computed.
  std::string hash;

  // Low: the low tags; orchestrator: low then orchestrator; high: low,
  // orchestrator and high; any other value: the low tags.
  std::vector<std::string> GetTags(collectors::TagCardinality c) const;
  // `hash`, or the hash of the high-cardinality tags when empty.
  std::string GetHash() const;
  // A copy without the lists that `c` does not show (nothing emptied for
  // high or an unknown value).
  Entity Copy(collectors::TagCardinality c) const;

  friend bool operator==(const Entity&, const Entity&) = default;
};

enum EventType : int32_t { EventTypeAdded = 0, EventTypeModified = 1, EventTypeDeleted = 2 };

struct EntityEvent {
  types::EventType EventType = EventTypeAdded;
  types::Entity Entity;
};

using EntityEventBatch = std::vector<EntityEvent>;

}  // namespace kelvane::tagger::types
