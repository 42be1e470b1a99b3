/*
 * Builds the views of one entity at a given cardinality, as a joined tag list or a trimmed copy,
 * and its hash.
 */
#include "pkg/tagger/types/types.h"

#include "pkg/tagger/utils/utils.h"

namespace kelvane::tagger::types {

std::vector<std::string> Entity::GetTags(collectors::TagCardinality c) const {
  switch (c) {
    case collectors::HighCardinality:
      return utils::ConcatenateTags({&LowCardinalityTags, &OrchestratorCardinalityTags, &HighCardinalityTags});
    case collectors::OrchestratorCardinality:
      return utils::ConcatenateTags({&LowCardinalityTags, &OrchestratorCardinalityTags});
    default:
      return LowCardinalityTags;
  }
}

std::string Entity::GetHash() const {
  if (!hash.empty()) return hash;
  // The result is not stored, so each call computes it again. Standard tags are not part of it.
  return utils::ComputeTagsHash(GetTags(collectors::HighCardinality));
}

Entity Entity::Copy(collectors::TagCardinality c) const {
  // A stored hash is carried over unchanged, even when lists are cleared below.
  Entity out = *this;
  if (c == collectors::LowCardinality) {
    out.HighCardinalityTags.clear();
    out.OrchestratorCardinalityTags.clear();
  } else if (c == collectors::OrchestratorCardinality) {
    out.HighCardinalityTags.clear();
  }
  return out;
}

}  // namespace kelvane::tagger::types
