// The local tagger's implementation, for its tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tagger/local/tagger.h"
#include "pkg/status/health/health.h"
#include "pkg/tagger/tagstore/tagstore.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"
#include "pkg/util/timer_service.h"

namespace kelvane::tagger::local {

// Init and Stop belong to one owning thread, as started_ and stopped_ are plain bools read without
// a lock. Tag queries and subscriptions touch only store_, so they take no lock of this class.
class LocalTagger final : public Tagger {
 public:
  LocalTagger(const collectors::Catalog& catalog, util::Clock* clock);
  ~LocalTagger() override;

  util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                tagset::TagAccumulator& acc) override;
  std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) override;
  util::Error Init() override;
  TaggerListResponse List(collectors::TagCardinality c) override;
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view entity) override;
  util::Error Stop() override;
  subscriber::Queue Subscribe(collectors::TagCardinality c) override;
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                           collectors::TagCardinality c) override;
  void Unsubscribe(const subscriber::Queue& q) override;

  tagstore::TagStore& StoreForTest() { return store_; }
  size_t CandidatesForTest();
  // Tells whether retry ticks have become no-ops, not whether the timer itself has ended.
  bool RetryTickerStoppedForTest() const { return retryStopped_.load(); }

 private:
  struct collectorReply {
    std::string name;
    collectors::CollectionMode mode;
    std::unique_ptr<collectors::Collector> instance;
  };

  std::expected<tagset::HashedTags, util::Error> getTags(std::string_view entity, collectors::TagCardinality c);
  void startCollectors();
  std::vector<collectorReply> tryCollectors();
  void registerCollectors(std::vector<collectorReply> replies);
  void pull();
  void stopStreamers();
  // Pulls every 5 s on the shared timer service.
  void startPuller();

  // Has to stay above store_: members are initialised in declaration order, and the constructor
  // builds the store from this pointer.
  util::Clock* clock_;
  util::SharedMutex mu_;
  // Factories of the collectors still undecided. An entry leaves once its detection ends in
  // anything but a will-retry error.
  std::map<std::string, collectors::CollectorFactory> candidates_ GUARDED_BY(mu_);
  // Holds only instances that also implement Puller, which pull relies on when it casts;
  // streamers_ keeps the same rule for Streamer.
  std::map<std::string, std::unique_ptr<collectors::Collector>> pullers_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<collectors::Collector>> streamers_ GUARDED_BY(mu_);
  std::vector<std::thread> streamThreads_ GUARDED_BY(mu_);
  tagstore::TagStore store_;
  util::TimerTask retry_;
  // Atomic because a detection pass sets it while holding mu_ only for reading, and the timer
  // callback and tests read it with no lock.
  std::atomic<bool> retryStopped_{false};
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
  health::Handle pullHealth_;
  util::TimerTask puller_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace kelvane::tagger::local
