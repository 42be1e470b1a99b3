/*
 * Finds out which collectors of a catalog can run, feeds a tag store from them and answers tag
 * queries out of that store. Init makes one detection pass on the caller's thread, then leaves the
 * work to a retry timer, a pull timer and the store's thread. A detection pass moves each
 * candidate that has decided out of candidates_, either into pullers_ or streamers_ or away for
 * good. Collectors are handed the store's input channel when they detect. mu_ guards the collector
 * maps and the stream threads, while queries go to the store without taking it.
 */
#include "pkg/tagger/local/tagger.h"

#include "pkg/status/health/health.h"
#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::tagger::local {

namespace {
constexpr auto kRetryPeriod = std::chrono::seconds(30);
constexpr auto kPullPeriod = std::chrono::seconds(5);
}  // namespace

std::unique_ptr<Tagger> NewTagger(const collectors::Catalog& catalog, util::Clock* clock) {
  return std::make_unique<LocalTagger>(catalog, clock);
}

LocalTagger::LocalTagger(const collectors::Catalog& catalog, util::Clock* clock)
    : clock_(clock ? clock : &util::RealClock()), store_(clock_) {
  util::WriterLock lock(mu_);
  for (const auto& [name, factory] : catalog) candidates_[name] = factory;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

LocalTagger::~LocalTagger() { (void)Stop(); }

util::Error LocalTagger::Init() {
  if (started_) return {};
  started_ = true;
  startCollectors();
  // The collectors that could not start yet are tried again on the shared
  // timer threads until every candidate has started or given up.
  retry_ = util::Timers().Every(*clock_, kRetryPeriod, [this] {
    // The timer goes on firing after the last candidate is settled; the flag turns those ticks
    // into no-ops.
    if (!retryStopped_.load()) startCollectors();
  });
  startPuller();
  tasks_.push_back(util::StartThread("tagger-store", [this] { store_.Run(ctx_); }));
  return {};
}

util::Error LocalTagger::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  // The store thread runs with ctx_, so the context is cancelled before the join waits for that
  // thread.
  cancel_();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  // Without Init there are no timers, health handle or stream threads to release.
  if (!started_) return {};
  retry_.Stop();
  stopStreamers();
  puller_.Stop();
  if (util::Error err = health::Deregister(pullHealth_)) log::Warnf("error de-registering health check: %s", err);
  std::vector<std::thread> streams;
  {
    // stopStreamers has already told the streams to end. Their threads are moved out and joined
    // after the lock is released, so that nobody needing mu_ waits for a stream to finish.
    util::WriterLock lock(mu_);
    streams.swap(streamThreads_);
  }
  for (auto& t : streams) t.join();
  return {};
}

// Must be called without mu_: both helpers take it for writing themselves, and the check at the
// end takes it again for reading.
void LocalTagger::startCollectors() {
  std::vector<collectorReply> replies = tryCollectors();
  if (!replies.empty()) registerCollectors(std::move(replies));
  util::ReaderLock lock(mu_);
  if (candidates_.empty()) {
    log::Debugf("candidate list empty, stopping detection");
    retryStopped_ = true;
  }
}

// Builds a new instance per candidate on each pass, so nothing an instance stored survives a
// retry. Detection runs under the writer lock, and pulls wait for it. With candidates a
// (NoCollection), b (will retry) and c (pull), a is erased here, b stays for the next pass, and c
// is returned and stays listed until registerCollectors erases it.
std::vector<LocalTagger::collectorReply> LocalTagger::tryCollectors() {
  util::WriterLock lock(mu_);
  std::vector<collectorReply> replies;
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    const std::string& name = it->first;
    std::unique_ptr<collectors::Collector> c = it->second();
    auto mode = c->Detect(ctx_, store_.InfoIn());
    if (mode && *mode == collectors::NoCollection) {
      log::Infof("collector %s skipped as feature not activated", name);
      // The name refers into the node being erased, so it is logged first. erase already yields
      // the next candidate, hence the continue past the increment.
      it = candidates_.erase(it);
      continue;
    }
    if (!mode && retry::IsErrWillRetry(mode.error())) {
      log::Debugf("will retry %s later: %s", name, mode.error());
      ++it;
      continue;
    }
    if (!mode) {
      log::Debugf("%s tag collector cannot start: %s", name, mode.error());
      // A failed detection reports no mode: the collector is dropped.
      replies.push_back(collectorReply{name, collectors::NoCollection, std::move(c)});
    } else {
      log::Infof("%s tag collector successfully started", name);
      replies.push_back(collectorReply{name, *mode, std::move(c)});
    }
    ++it;
  }
  return replies;
}

// Settles each reply for good. The candidate is erased before its mode is looked at, so a
// collector lacking the interface its mode needs is logged and destroyed, not retried.
void LocalTagger::registerCollectors(std::vector<collectorReply> replies) {
  util::WriterLock lock(mu_);
  for (collectorReply& r : replies) {
    candidates_.erase(r.name);
    switch (r.mode) {
      case collectors::PullCollection:
        if (dynamic_cast<collectors::Puller*>(r.instance.get()) == nullptr) {
          log::Errorf("error initializing collector %s: does not implement pull", r.name);
          break;
        }
        pullers_[r.name] = std::move(r.instance);
        break;
      case collectors::StreamCollection: {
        // Moving the unique_ptr into streamers_ does not move the object, so this pointer stays
        // valid for the thread. Entries are not erased from streamers_, and Stop joins the threads
        // before the map goes away.
        auto* s = dynamic_cast<collectors::Streamer*>(r.instance.get());
        if (s == nullptr) {
          log::Errorf("error initializing collector %s: does not implement stream", r.name);
          break;
        }
        streamers_[r.name] = std::move(r.instance);
        streamThreads_.push_back(util::StartThread("tagger-stream", [s] { (void)s->Stream(); }));
        break;
      }
      default:
        break;
    }
  }
}

void LocalTagger::pull() {
  util::ReaderLock lock(mu_);
  for (const auto& [name, c] : pullers_) {
    // The cast cannot throw, because registerCollectors admits only instances that implement
    // Puller. An error is logged and the next puller still gets its turn.
    if (util::Error err = dynamic_cast<collectors::Puller&>(*c).Pull(ctx_)) {
      log::Warnf("Error pulling from %s: %s", name, err);
    }
  }
}

void LocalTagger::stopStreamers() {
  util::ReaderLock lock(mu_);
  for (const auto& [name, c] : streamers_) {
    if (util::Error err = dynamic_cast<collectors::Streamer&>(*c).Stop()) {
      log::Warnf("error stopping %s: %s", name, err);
    }
  }
}

void LocalTagger::startPuller() {
  pullHealth_ = health::RegisterLiveness("tagger-pull");
  // The heartbeats are taken at each pull (every 5 s, the catalog sends one
  // every 15 s): a pull that hangs turns "tagger-pull" unhealthy.
  auto takeHeartbeats = [this] {
    while (pullHealth_.C()->TryRecv()) {
    }
  };
  // Taken once at once, since the first tick is 5 s away.
  takeHeartbeats();
  puller_ = util::Timers().Every(*clock_, kPullPeriod, [this, takeHeartbeats] {
    takeHeartbeats();
    pull();
  });
}

std::expected<tagset::HashedTags, util::Error> LocalTagger::getTags(std::string_view entity,
                                                                    collectors::TagCardinality c) {
  if (entity.empty()) {
    telemetry::QueriesByCardinality(c).EmptyEntityID->Inc();
    return std::unexpected(util::Error("empty entity ID"));
  }
  // An entity the store does not know gives an empty set, which still counts as a successful
  // query; only an empty ID is an error.
  tagset::HashedTags tags = store_.LookupHashed(entity, c);
  telemetry::QueriesByCardinality(c).Success->Inc();
  return tags;
}

std::expected<std::vector<std::string>, util::Error> LocalTagger::Tag(std::string_view entity,
                                                                      collectors::TagCardinality c) {
  auto tags = getTags(entity, c);
  if (!tags) return std::unexpected(tags.error());
  return tags->Copy();
}

util::Error LocalTagger::AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                           tagset::TagAccumulator& acc) {
  auto tags = getTags(entity, c);
  if (!tags) return tags.error();
  if (tags->Len() > 0) acc.AppendHashed(*tags);
  return {};
}

std::expected<std::vector<std::string>, util::Error> LocalTagger::Standard(std::string_view entity) {
  if (entity.empty()) return std::unexpected(util::Error("empty entity ID"));
  auto r = store_.LookupStandard(entity);
  if (r) return r;
  log::Debugf("Entity '%s' not found in tagger cache, will try to fetch it", entity);
  (void)Tag(entity, collectors::LowCardinality);
  return store_.LookupStandard(entity);
}

std::expected<types::Entity, util::Error> LocalTagger::GetEntity(std::string_view entity) {
  return store_.GetEntity(entity);
}

// The cardinality is ignored: the store lists the same content for each value.
TaggerListResponse LocalTagger::List(collectors::TagCardinality) { return store_.List(); }

subscriber::Queue LocalTagger::Subscribe(collectors::TagCardinality c) { return store_.Subscribe(c); }

void LocalTagger::Unsubscribe(const subscriber::Queue& q) { store_.Unsubscribe(q); }

size_t LocalTagger::CandidatesForTest() {
  util::ReaderLock lock(mu_);
  return candidates_.size();
}

}  // namespace kelvane::tagger::local
