/*
 * Keeps the tags of every entity by source and serves them from a merged cache at three
 * cardinalities. Run feeds in collector batches and prunes once a minute; both paths rebuild the
 * cache of a changed entity before they release the writer lock, so readers find it valid under
 * the shared lock. Changes go to subscribers as one batch per pass, sent with the store lock still
 * held. That keeps batches in the order of the changes and fixes the lock order: the store's
 * first, then the subscriber list's.
 */
#include "pkg/tagger/tagstore/tagstore.h"

#include <algorithm>

#include "pkg/status/health/health.h"
#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::tagger::tagstore {

namespace {
const util::Error& ErrNotFound() {
  static const util::Error e("entity not found");
  return e;
}
// The key ends at the first colon: "image:a:1" gives "image". A tag without a colon is its own
// key, as substr with npos takes the whole text.
std::string_view TagKey(std::string_view tag) { return tag.substr(0, tag.find(':')); }
}  // namespace

std::string_view EntityIDPrefix(std::string_view id) {
  size_t at = id.find("://");
  return at == std::string_view::npos ? std::string_view() : id.substr(0, at);
}

TagStore::TagStore(util::Clock* clock) : clock_(clock ? clock : &util::RealClock()) { telemetry::Register(); }

// Returns when the context ends or the input channel is closed. Liveness is answered from the same
// loop that does the work, so a handler that hangs also stops the answers.
void TagStore::Run(const util::Context& ctx) {
  health::Handle h = health::RegisterLiveness("tagger-store");
  util::Ticker pruneTicker = clock_->NewTicker(std::chrono::minutes(1));
  util::Ticker telemetryTicker = clock_->NewTicker(std::chrono::minutes(1));
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(ctx.Done(), [&] { done = true; })
        .Recv(h.C(), [] {})
        .Recv(pruneTicker.C(), [&] { Prune(); })
        .Recv(telemetryTicker.C(), [&] { CollectTelemetry(); })
        .Recv(infoIn_,
              [&](std::optional<collectors::TagInfoBatch> b) {
                if (b) {
                  ProcessTagInfo(*b);
                } else {
                  done = true;
                }
              })
        .Wait();
  }
  pruneTicker.Stop();
  telemetryTicker.Stop();
}

void TagStore::computeCache(EntityTags& e) {
  if (e.cacheValid) return;
  std::vector<std::pair<collectors::CollectorPriority, const SourceTags*>> sources;
  sources.reserve(e.sourceTags.size());
  for (const auto& [name, st] : e.sourceTags) sources.emplace_back(collectors::PriorityOf(name), &st);
  // Highest priority first, so the first source to bring a key owns it. The stable sort keeps
  // sources of equal priority in map order, which makes the resulting tag order repeatable.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::map<std::string_view, collectors::CollectorPriority> keyPrio;
  std::vector<std::string> low, orch, high;
  for (const auto& [prio, st] : sources) {
    auto take = [&](const std::vector<std::string>& from, std::vector<std::string>& to) {
      for (const std::string& tag : from) {
        auto [it, inserted] = keyPrio.try_emplace(TagKey(tag), prio);
        if (!inserted) {
          // Drops a tag whose key a higher-priority source has already supplied, at any
          // cardinality. If the stronger source has env:prod and the weaker env:dev, just env:prod
          // stays. Equal priority passes, so one source can give several values for a key.
          if (prio < it->second) continue;
          it->second = prio;
        }
        to.push_back(tag);
      }
    };
    take(st->lowCardTags, low);
    take(st->orchestratorCardTags, orch);
    take(st->highCardTags, high);
  }
  const size_t nLow = low.size();
  const size_t nOrch = orch.size();
  keyPrio.clear();
  // The cached list is copied in one pass, with nothing allocated between
  // its texts, so a lookup's copy reads a few neighbouring cache lines
  // instead of texts scattered among the work lists' allocations.
  std::vector<std::string> all;
  all.reserve(nLow + nOrch + high.size());
  for (auto* part : {&low, &orch, &high}) all.insert(all.end(), part->begin(), part->end());
  e.cachedAll = tagset::HashedTags::FromSlice(std::move(all));
  // The narrower lists are prefixes of the full one. With 2 low, 1 orchestrator and 3 high tags,
  // low is the first 2, orchestrator the first 3, and the full list all 6.
  e.cachedOrchestrator = e.cachedAll.Slice(0, nLow + nOrch);
  e.cachedLow = e.cachedAll.Slice(0, nLow);
  e.cacheValid = true;
}

std::vector<std::string> TagStore::standardOf(const EntityTags& e) {
  std::vector<std::string> out;
  for (const auto& [_, st] : e.sourceTags) out.insert(out.end(), st.standardTags.begin(), st.standardTags.end());
  return out;
}

// Needs a valid cache, since it cuts the three separate lists out of the cached one by length.
// With prefix lengths 2 and 3 out of 6, low gets indexes 0 to 1, orchestrator 2, and high 3 to 5.
types::Entity TagStore::toEntity(const EntityTags& e) {
  types::Entity out;
  out.ID = e.entityID;
  auto span = [](auto s) { return std::vector<std::string>(s.begin(), s.end()); };
  const auto all = e.cachedAll.Get();
  const size_t nLow = e.cachedLow.Len();
  const size_t nOrch = e.cachedOrchestrator.Len();
  out.LowCardinalityTags = span(all.subspan(0, nLow));
  out.OrchestratorCardinalityTags = span(all.subspan(nLow, nOrch - nLow));
  out.HighCardinalityTags = span(all.subspan(nOrch));
  out.StandardTags = standardOf(e);
  return out;
}

void TagStore::ProcessTagInfo(const collectors::TagInfoBatch& batch) {
  util::WriterLock lock(mu_);
  types::EntityEventBatch events;
  for (const collectors::TagInfo& info : batch) {
    if (info.Entity.empty()) {
      log::Tracef("ProcessTagInfo err: empty entity name, skipping message");
      continue;
    }
    if (info.Source.empty()) {
      log::Tracef("ProcessTagInfo err: empty source name, skipping message");
      continue;
    }
    auto it = store_.find(info.Entity);
    if (info.DeleteEntity) {
      if (it == store_.end()) continue;
      auto st = it->second.sourceTags.find(info.Source);
      // A deletion just sets an expiry on this source. Its tags can still be looked up, and
      // subscribers hear nothing, until Prune runs after that time.
      if (st != it->second.sourceTags.end()) st->second.expiryDate = clock_->Now() + kDeletedTTL;
      continue;
    }
    types::EventType type = types::EventTypeModified;
    if (it == store_.end()) {
      it = store_.emplace(info.Entity, EntityTags{.entityID = info.Entity}).first;
      // Set just for the info that creates the entry: two infos for one new entity in a batch
      // produce Added, then Modified.
      type = types::EventTypeAdded;
    }
    telemetry::UpdatedEntities().Add(1);
    EntityTags& e = it->second;
    // Replaces all that this source said before, including its expiry, so fresh info cancels a
    // pending deletion.
    e.sourceTags[info.Source] =
        SourceTags{info.LowCardTags, info.OrchestratorCardTags, info.HighCardTags, info.StandardTags, info.ExpiryDate};
    e.cacheValid = false;
    computeCache(e);
    events.push_back(types::EntityEvent{.EventType = type, .Entity = toEntity(e)});
  }
  if (!events.empty()) subscriber_.Notify(events);
}

void TagStore::Prune() {
  util::WriterLock lock(mu_);
  const util::Time now = clock_->Now();
  types::EntityEventBatch events;
  for (auto it = store_.begin(); it != store_.end();) {
    EntityTags& e = it->second;
    bool changed = false;
    for (auto s = e.sourceTags.begin(); s != e.sourceTags.end();) {
      // A zero expiryDate means the source does not expire. The comparison is strict: a source
      // that expires exactly now stays until a later pass.
      if (s->second.expiryDate != util::Time{} && s->second.expiryDate < now) {
        s = e.sourceTags.erase(s);
        changed = true;
      } else {
        ++s;
      }
    }
    bool keep = false;
    for (const auto& [_, st] : e.sourceTags) {
      // A source justifies keeping the entity if it has an expiry or at least one tag. When none
      // does, all sources are cleared and the entity is deleted below.
      if (st.expiryDate != util::Time{} || !st.lowCardTags.empty() || !st.orchestratorCardTags.empty() ||
          !st.highCardTags.empty() || !st.standardTags.empty()) {
        keep = true;
        break;
      }
    }
    if (!keep) {
      if (!e.sourceTags.empty()) changed = true;
      e.sourceTags.clear();
    }
    if (!changed && !e.sourceTags.empty()) {
      ++it;
      continue;
    }
    if (!e.sourceTags.empty()) {
      e.cacheValid = false;
      computeCache(e);
      events.push_back(types::EntityEvent{.EventType = types::EventTypeModified, .Entity = toEntity(e)});
      ++it;
      continue;
    }
    telemetry::PrunedEntities().Inc();
    // The event has to be built before the erase, because e refers into the map entry that is
    // about to go.
    events.push_back(
        types::EntityEvent{.EventType = types::EventTypeDeleted, .Entity = types::Entity{.ID = e.entityID}});
    it = store_.erase(it);
  }
  if (!events.empty()) subscriber_.Notify(events);
}

void TagStore::CollectTelemetry() {
  // A writer lock although the store is just read, because the counts in telemetry_ are changed.
  util::WriterLock lock(mu_);
  for (const auto& [id, e] : store_) {
    auto& bySource = telemetry_[std::string(EntityIDPrefix(id))];
    for (const auto& [source, _] : e.sourceTags) bySource[source] += 1;
  }
  for (auto& [prefix, bySource] : telemetry_) {
    for (auto& [source, count] : bySource) {
      telemetry::StoredEntities().Set(count, {source, prefix});
      // Zeroed rather than erased, so a source that disappears is reported as 0 on the next pass
      // instead of leaving its last value in the gauge.
      count = 0;
    }
  }
}

tagset::HashedTags TagStore::LookupHashed(std::string_view entity, collectors::TagCardinality c) const {
  util::ReaderLock lock(mu_);
  auto it = store_.find(entity);
  // An unknown entity gives an empty result, not an error; GetEntity and LookupStandard do report
  // it as not found.
  if (it == store_.end()) return {};
  switch (c) {
    case collectors::HighCardinality:
      return it->second.cachedAll;
    case collectors::OrchestratorCardinality:
      return it->second.cachedOrchestrator;
    default:
      return it->second.cachedLow;
  }
}

std::vector<std::string> TagStore::Lookup(std::string_view entity, collectors::TagCardinality c) const {
  return LookupHashed(entity, c).Copy();
}

std::expected<std::vector<std::string>, util::Error> TagStore::LookupStandard(std::string_view entity) const {
  util::ReaderLock lock(mu_);
  auto it = store_.find(entity);
  if (it == store_.end()) return std::unexpected(ErrNotFound());
  return standardOf(it->second);
}

std::expected<types::Entity, util::Error> TagStore::GetEntity(std::string_view entity) const {
  util::ReaderLock lock(mu_);
  auto it = store_.find(entity);
  if (it == store_.end()) return std::unexpected(ErrNotFound());
  return toEntity(it->second);
}

// Shows what each source sent, without the priority rule of computeCache, so a tag hidden from
// lookups by a stronger source still appears here.
TaggerListResponse TagStore::List() const {
  util::ReaderLock lock(mu_);
  TaggerListResponse out;
  for (const auto& [id, e] : store_) {
    TaggerListEntity& le = out.Entities[id];
    for (const auto& [source, st] : e.sourceTags) {
      std::vector<std::string>& tags = le.Tags[source];
      tags = st.lowCardTags;
      tags.insert(tags.end(), st.orchestratorCardTags.begin(), st.orchestratorCardTags.end());
      tags.insert(tags.end(), st.highCardTags.begin(), st.highCardTags.end());
    }
  }
  return out;
}

subscriber::Queue TagStore::Subscribe(collectors::TagCardinality c) {
  // Held until the queue is registered. Writers are kept out meanwhile, so no change can fall
  // between the snapshot and the first Notify, or be seen in both.
  util::ReaderLock lock(mu_);
  types::EntityEventBatch initial;
  initial.reserve(store_.size());
  for (const auto& [_, e] : store_) {
    initial.push_back(types::EntityEvent{.EventType = types::EventTypeAdded, .Entity = toEntity(e)});
  }
  return subscriber_.Subscribe(c, initial);
}

size_t TagStore::SizeForTest() const {
  util::ReaderLock lock(mu_);
  return store_.size();
}

void TaggerListResponse::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("entities");
  w.BeginObject();
  for (const auto& [id, e] : Entities) {
    w.Key(id);
    w.BeginObject();
    w.Key("tags");
    w.BeginObject();
    for (const auto& [source, tags] : e.Tags) {
      w.Key(source);
      w.BeginArray();
      for (const auto& t : tags) w.String(t);
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

std::string TaggerListResponse::ToJson() const {
  std::string out;
  util::JsonWriter w(out);
  WriteJson(w);
  (void)w.Finish();  // texts only: nothing can fail
  return out;
}

}  // namespace kelvane::tagger::tagstore
