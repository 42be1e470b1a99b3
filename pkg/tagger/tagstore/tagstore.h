// The tag store: for every entity, what each source reported, merged by
// source priority into one cached tag list per entity (low, then
// orchestrator, then high tags, with their hashes), expiry of deleted
// sources, look-ups, and change events for subscribers.
//
//   tagstore::TagStore store;                  // or TagStore(&fakeClock)
//   std::thread t([&] { store.Run(ctx); });    // applies batches from InfoIn()
//   store.InfoIn()->Send({info});
//   tagset::HashedTags tags = store.LookupHashed("container_id://3f2a", collectors::HighCardinality);
//
// A list handed out by LookupHashed shares the store's immutable storage and
// stays valid after the entity changes or is pruned.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/subscriber/subscriber.h"
#include "pkg/tagger/types/types.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::tagger::tagstore {

inline constexpr size_t kInfoInCapacity = 50;
inline constexpr auto kDeletedTTL = std::chrono::minutes(5);

// Body of the tagger-list route: entity ID -> source -> its own tags.
struct TaggerListEntity {
  std::map<std::string, std::vector<std::string>> Tags;  // "tags"
};
struct TaggerListResponse {
  std::map<std::string, TaggerListEntity> Entities;  // "entities"
  void WriteJson(util::JsonWriter& w) const;
  std::string ToJson() const;
};

class TagStore {
 public:
  // nullptr: the real clock.
  explicit TagStore(util::Clock* clock = nullptr);
  TagStore(const TagStore&) = delete;
  TagStore& operator=(const TagStore&) = delete;

  // The store task: applies batches, prunes and counts every minute, until
  // `ctx` ends.
  void Run(const util::Context& ctx);
  collectors::TagInfoChan* InfoIn() { return &infoIn_; }

  void ProcessTagInfo(const collectors::TagInfoBatch& batch);
  void Prune();
  void CollectTelemetry();

  // The cached view at the cardinality (high: all; orchestrator: low and
  // orchestrator; anything else: low), or an empty list.
  tagset::HashedTags LookupHashed(std::string_view entity, collectors::TagCardinality c) const;
  std::vector<std::string> Lookup(std::string_view entity, collectors::TagCardinality c) const;
  std::expected<std::vector<std::string>, util::Error> LookupStandard(std::string_view entity) const;
  std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) const;
  TaggerListResponse List() const;

  subscriber::Queue Subscribe(collectors::TagCardinality c);
  void Unsubscribe(const subscriber::Queue& q) { subscriber_.Unsubscribe(q); }

  size_t SizeForTest() const;

 private:
  struct SourceTags {
    std::vector<std::string> lowCardTags, orchestratorCardTags, highCardTags, standardTags;
    util::Time expiryDate{};
  };
  struct EntityTags {
    std::string entityID;
    std::map<std::string, SourceTags> sourceTags;
    bool cacheValid = false;
    // One storage; the orchestrator and low views are prefixes of it.
    tagset::HashedTags cachedAll, cachedOrchestrator, cachedLow;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, EntityTags, StringHash, std::equal_to<>>;

  static void computeCache(EntityTags& e);
  static types::Entity toEntity(const EntityTags& e);
  static std::vector<std::string> standardOf(const EntityTags& e);

  util::Clock* clock_;
  mutable util::SharedMutex mu_;
  Map store_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, double>> telemetry_ GUARDED_BY(mu_);
  collectors::TagInfoChan infoIn_{kInfoInCapacity};
  subscriber::Subscriber subscriber_;
};

// The text before the first "://" ("" when there is none).
std::string_view EntityIDPrefix(std::string_view id);

}  // namespace kelvane::tagger::tagstore
