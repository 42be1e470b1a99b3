// The Tagger interface that the local and the replay tagger implement.
//
//   tagger::Tagger& t = ...;
//   std::expected<std::vector<std::string>, util::Error> tags = t.Tag(id, collectors::LowCardinality);
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/subscriber/subscriber.h"
#include "pkg/tagger/tagstore/tagstore.h"
#include "pkg/tagger/types/types.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/error.h"

namespace kelvane::tagger {

using tagstore::TaggerListResponse;

// Lets the front query a local or a replaying tagger through the same calls. The front holds no
// lock of its own while it calls these methods, so an implementation reached from several threads
// has to guard its own state.
class Tagger {
 public:
  virtual ~Tagger() = default;
  // When a capture tagger returns no error here, the front does not ask the default tagger, even
  // if acc gained nothing. An implementation that wants the fallback has to return an error.
  virtual util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                        tagset::TagAccumulator& acc) = 0;
  virtual std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) = 0;
  virtual util::Error Init() = 0;
  virtual TaggerListResponse List(collectors::TagCardinality c) = 0;
  virtual std::expected<std::vector<std::string>, util::Error> Standard(std::string_view entity) = 0;
  virtual util::Error Stop() = 0;
  // nullptr when the tagger has no subscribers.
  virtual subscriber::Queue Subscribe(collectors::TagCardinality c) = 0;
  virtual std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                                   collectors::TagCardinality c) = 0;
  virtual void Unsubscribe(const subscriber::Queue& q) = 0;
};

}  // namespace kelvane::tagger
