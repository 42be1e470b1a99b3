/*
 * Routes process-wide tag queries to a capture tagger first, when one is set, and then to a
 * default tagger that is built on first use. All state sits in one Front object: the installed
 * taggers, the one-time init result and the two configured cardinalities. Init reads those
 * cardinalities before it starts the default tagger; until then both are low. Enrichment resolves
 * a sample's cardinality text, then collects tags for its origins and, at orchestrator
 * cardinality, for the orchestrator scope entity.
 */
#include "pkg/tagger/tagger.h"

#include <atomic>
#include <mutex>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/tagger/local/tagger.h"
#include "pkg/tagger/utils/utils.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::tagger {

namespace {

struct Front {
  std::atomic<Tagger*> defaultTagger{nullptr};
  std::mutex ownersMu;
  // Every tagger ever installed: a query that read the pointer just before
  // a replacement still finds it alive.
  std::vector<std::shared_ptr<Tagger>> owners;

  util::SharedMutex captureMu;
  std::shared_ptr<Tagger> capture GUARDED_BY(captureMu);
  // Lets queries skip captureMu when no capture tagger is set. It is written together with capture
  // under the writer lock; a reader that sees true may still find capture null after a reset, so
  // callers test the pointer they get.
  std::atomic<bool> hasCapture{false};

  std::mutex initMu;
  bool initDone = false;
  util::Error initErr;

  std::atomic<collectors::TagCardinality> checksCard{collectors::LowCardinality};
  std::atomic<collectors::TagCardinality> statsdCard{collectors::LowCardinality};
};

Front& F() {
  // Allocated once and never deleted, so calls made while other statics are being destroyed still
  // find it.
  static Front* f = new Front;
  return *f;
}

kelvane::telemetry::Counter& OriginErrors() {
  static std::shared_ptr<kelvane::telemetry::Counter> c =
      kelvane::telemetry::NewCounter("zepstatsd", "udp_origin_detection_error", {},
                                     "Zepstatsd UDP origin detection error count")
          .value_or(kelvane::telemetry::NoOpCounter());
  return *c;
}

Tagger& Default() {
  Tagger* t = F().defaultTagger.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  std::lock_guard lock(F().ownersMu);
  // Checked again under the lock: another thread may have installed a tagger between the first
  // load and here, and a second one must not replace it.
  t = F().defaultTagger.load(std::memory_order_acquire);
  if (t == nullptr) {
    std::shared_ptr<Tagger> made = local::NewTagger(collectors::DefaultCatalog());
    t = made.get();
    F().owners.push_back(std::move(made));
    F().defaultTagger.store(t, std::memory_order_release);
  }
  return *t;
}

// The capture tagger, when set (a copy: replacing it never frees it under a
// caller).
std::shared_ptr<Tagger> Capture() {
  if (!F().hasCapture.load(std::memory_order_acquire)) return nullptr;
  util::ReaderLock lock(F().captureMu);
  return F().capture;
}

collectors::TagCardinality ParseOrLow(config::Config& cfg, const char* key, const char* what) {
  auto c = collectors::StringToTagCardinality(cfg.GetString(key));
  if (c) return *c;
  log::Warnf("failed to parse %s tag cardinality, defaulting to low. Error: %s", what, c.error());
  return collectors::LowCardinality;
}

collectors::TagCardinality taggerCardinality(std::string_view text) {
  if (text.empty()) return ZepstatsdCardinality();
  auto c = collectors::StringToTagCardinality(text);
  if (c) return *c;
  log::Tracef("Couldn't convert cardinality tag: %w", c.error());
  return ZepstatsdCardinality();
}

}  // namespace

// Pointer and owner change under ownersMu, the lock Default takes before building a tagger, so a
// lazily made one cannot overwrite the one installed here.
void SetDefaultTagger(std::shared_ptr<Tagger> t) {
  std::lock_guard lock(F().ownersMu);
  F().defaultTagger.store(t.get(), std::memory_order_release);
  F().owners.push_back(std::move(t));
}

util::Error Init() { return Init(config::Global()); }

util::Error Init(config::Config& cfg) {
  Front& f = F();
  std::lock_guard lock(f.initMu);
  if (f.initDone) return f.initErr;
  // Set before any work, so a failed start is remembered too: later calls return the same error
  // and do not try again.
  f.initDone = true;
  f.checksCard = ParseOrLow(cfg, "checks_tag_cardinality", "check");
  f.statsdCard = ParseOrLow(cfg, "zepstatsd_tag_cardinality", "zepstatsd");
  // The cardinalities are already stored at this point, so they apply here as well, though the
  // default tagger is not initialised.
  if (config::IsCLCRunner(cfg)) {
    log::Info("Tagger not started on CLC");
    return f.initErr;
  }
  f.initErr = Default().Init();
  return f.initErr;
}

void Stop() {
  // Reads the pointer directly instead of calling Default, which would build a tagger just to stop
  // it.
  if (Tagger* t = F().defaultTagger.load(std::memory_order_acquire)) (void)t->Stop();
}

void SetCaptureTagger(std::shared_ptr<Tagger> t) {
  util::WriterLock lock(F().captureMu);
  F().hasCapture.store(t != nullptr, std::memory_order_release);
  F().capture = std::move(t);
}

void ResetCaptureTagger() { SetCaptureTagger(nullptr); }

collectors::TagCardinality ChecksCardinality() { return F().checksCard.load(std::memory_order_relaxed); }
collectors::TagCardinality ZepstatsdCardinality() { return F().statsdCard.load(std::memory_order_relaxed); }

std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity, collectors::TagCardinality c) {
  if (auto cap = Capture()) {
    auto r = cap->Tag(entity, c);
    // An error or an empty list from the capture tagger counts as not knowing the entity, and the
    // default tagger is asked instead.
    if (r && !r->empty()) return r;
  }
  return Default().Tag(entity, c);
}

std::expected<std::pair<std::vector<std::string>, std::string>, util::Error> TagWithHash(std::string_view entity,
                                                                                         collectors::TagCardinality c) {
  auto tags = Tag(entity, c);
  if (!tags) return std::unexpected(tags.error());
  std::string hash = utils::ComputeTagsHash(*tags);
  return std::make_pair(std::move(*tags), std::move(hash));
}

std::expected<std::vector<std::string>, util::Error> StandardTags(std::string_view entity) {
  if (auto cap = Capture()) {
    auto r = cap->Standard(entity);
    if (r && !r->empty()) return r;
  }
  return Default().Standard(entity);
}

std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) {
  if (auto cap = Capture()) {
    auto r = cap->GetEntity(entity);
    // Falls back on an error alone: an entity the capture tagger returns is final even when it has
    // no tags, unlike in Tag.
    if (r) return r;
  }
  return Default().GetEntity(entity);
}

util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c, tagset::TagAccumulator& acc) {
  if (F().hasCapture.load(std::memory_order_acquire)) {
    if (auto cap = Capture()) {
      // Success ends the query even if nothing was added to acc, since an accumulator does not
      // show whether this call contributed. An entity unknown to a capture tagger that reports no
      // error therefore gets no tags from the default one.
      if (!cap->AccumulateTagsFor(entity, c, acc)) return {};
    }
  }
  return Default().AccumulateTagsFor(entity, c, acc);
}

TaggerListResponse List(collectors::TagCardinality c) { return Default().List(c); }

subscriber::Queue Subscribe(collectors::TagCardinality c) { return Default().Subscribe(c); }
void Unsubscribe(const subscriber::Queue& q) { Default().Unsubscribe(q); }

util::Error OrchestratorScopeTagBuilder(tagset::TagAccumulator& acc) {
  return AccumulateTagsFor(kOrchestratorScopeEntityID, collectors::OrchestratorCardinality, acc);
}

std::expected<std::vector<std::string>, util::Error> AgentTags(collectors::TagCardinality c) {
  auto cid = containers::GetAgentCID();
  if (!cid) return std::unexpected(cid.error());
  std::string entity = cid->empty() ? std::string() : "container_id://" + *cid;
  return Tag(entity, c);
}

// The steps run in the order socket origin, orchestrator scope, client origin, which is also the
// order of the tags in acc. A failing step is logged and the next still runs; just the client
// origin's failures are counted.
void EnrichTags(tagset::TagAccumulator& acc, std::string_view originFromSocket, std::string_view originFromClient,
                std::string_view cardinality) {
  const collectors::TagCardinality c = taggerCardinality(cardinality);
  if (!originFromSocket.empty()) {
    if (util::Error err = AccumulateTagsFor(originFromSocket, c, acc)) log::Errorf("%s", err);
  }
  if (c == collectors::OrchestratorCardinality) {
    if (util::Error err = OrchestratorScopeTagBuilder(acc)) log::Errorf("%s", err);
  }
  if (!originFromClient.empty()) {
    if (util::Error err = AccumulateTagsFor(originFromClient, c, acc)) {
      OriginErrors().Add(1);
      log::Tracef("Cannot get tags for entity %s: %s", originFromClient, err);
    }
  }
}

bool NeedsEnrichment(std::string_view originFromSocket, std::string_view originFromClient,
                     std::string_view cardinality) {
  if (!originFromSocket.empty() || !originFromClient.empty()) return true;
  if (cardinality.empty()) return ZepstatsdCardinality() == collectors::OrchestratorCardinality;
  auto c = collectors::StringToTagCardinality(cardinality);
  // Must resolve the text as taggerCardinality does, or samples would skip enrichment they need.
  // Without origins, "orch" gives true, while "bogus" gives true only if the configured
  // cardinality is orchestrator.
  return (c ? *c : ZepstatsdCardinality()) == collectors::OrchestratorCardinality;
}

void ResetForTest() {
  Front& f = F();
  ResetCaptureTagger();
  {
    // This lock is released before initMu is taken. Init takes initMu first and ownersMu inside it
    // through Default, so holding both here in the opposite order could deadlock. The owners list
    // is kept, so pointers read earlier stay valid.
    std::lock_guard lock(f.ownersMu);
    f.defaultTagger.store(nullptr);
  }
  std::lock_guard lock(f.initMu);
  f.initDone = false;
  f.initErr = {};
  f.checksCard = collectors::LowCardinality;
  f.statsdCard = collectors::LowCardinality;
}

}  // namespace kelvane::tagger
