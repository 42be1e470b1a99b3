/*
 * Keeps what each source last reported about each entity and serves merged copies of it.
 * Collectors send batches through Notify into a queue; one loop thread takes them, writes them to
 * the store and then passes the resulting state to the subscribers one after another. Timer tasks
 * pull from the started collectors and retry those that could not start yet. Getters, Subscribe
 * and Dump read the same store under its reader lock. Stop cancels the one context that the loop,
 * the pulls and the waits on subscribers hang on, then joins the thread.
 */
#include "pkg/workloadmeta/store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/errors/errors.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/timer_service.h"

namespace kelvane::workloadmeta {

// Built on the first call, so code that registers collectors during static initialization does not
// depend on the order of the source files.
CollectorCatalog& DefaultCatalog() {
  static CollectorCatalog c;
  return c;
}

// ---- Filter -------------------------------------------------------------------

Filter Filter::NewFilter(const std::vector<std::string>& kinds, const std::vector<std::string>& sources) {
  // An empty list leaves its set unset, which means "no restriction"; an empty set would match
  // nothing.
  Filter f;
  if (!kinds.empty()) f.kinds_.emplace(kinds.begin(), kinds.end());
  if (!sources.empty()) f.sources_.emplace(sources.begin(), sources.end());
  return f;
}

bool Filter::MatchKind(std::string_view kind) const { return !kinds_ || kinds_->contains(kind); }

// The second value tells whether the entity passes at all. With a filter on {a}, the sources {a,
// b} give ({a}, true) and {b} gives ({}, false); without a source filter the list comes back whole
// with true.
std::pair<std::vector<std::string>, bool> Filter::SelectSources(const std::vector<std::string>& sources) const {
  if (!sources_) return {sources, true};
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (sources_->contains(s)) out.push_back(s);
  }
  const bool any = !out.empty();
  return {std::move(out), any};
}

bool Filter::MatchSource(std::string_view source) const { return SelectSources({std::string(source)}).second; }

bool Filter::Match(const CollectorEvent& ev) const {
  return MatchKind(ev.Entity ? ev.Entity->GetID().Kind : std::string()) && MatchSource(ev.Source);
}

namespace {

// Counts batches, not events: up to 50 Notify calls made before Start can wait here until the loop
// runs.
constexpr size_t kEventChCapacity = 50;
constexpr auto kBundleAckTimeout = std::chrono::seconds(1);
// Collectors that did not start are tried again this often.
constexpr auto kRetryPeriod = std::chrono::seconds(30);
// Serves both as the interval between pulls and as the time limit of each pull cycle.
constexpr auto kPullPeriod = std::chrono::seconds(5);

// source -> the entity that source last reported (never modified).
using SourceToEntity = std::map<std::string, EntityPtr>;

// Merges the reports of `sources` (all, sorted, when empty).
std::shared_ptr<Entity> Merge(const SourceToEntity& ste, const std::vector<std::string>& sources) {
  // An empty list stands for all sources, so a caller whose filter selected none must not call
  // this, or it would get the reports it filtered out.
  std::vector<std::string> list = sources;
  if (list.empty()) {
    for (const auto& [s, _] : ste) list.push_back(s);
  }
  std::shared_ptr<Entity> out;
  for (const auto& s : list) {
    auto it = ste.find(s);
    if (it == ste.end() || !it->second) continue;
    if (!out) {
      // The first report found is copied and the later ones are merged into the copy, in list
      // order. The stored entities are shared with other readers and must stay unchanged. The
      // result is null when no listed source has a report.
      out = it->second->DeepCopy();
      continue;
    }
    if (util::Error err = out->Merge(*it->second)) {
      // A failed merge is only logged; the remaining sources are still merged.
      log::Errorf("cannot merge %+v into %+v: %s", it->second->String(false), out->String(false), err);
    }
  }
  return out;
}

std::vector<std::string> SortedSources(const SourceToEntity& ste) {
  std::vector<std::string> out;
  for (const auto& [s, _] : ste) out.push_back(s);
  return out;
}

// Copied freely by the event loop: the copies share one queue, since `ch` is a shared pointer.
struct subscriber {
  std::string name;
  Subscription ch;
  std::optional<Filter> filter;
};

// Runs once: started_ and stopped_ are never reset, so a stopped store cannot be started again.
class StoreImpl final : public Store {
 public:
  StoreImpl(const CollectorCatalog& catalog, util::Clock* clock) : clock_(clock ? clock : &util::RealClock()) {
    util::WriterLock lock(collectorMut_);
    for (const auto& [name, factory] : catalog) candidates_[name] = factory();
  }
  ~StoreImpl() override { Stop(); }

  void Start(const util::Context& parent) override {
    if (started_.exchange(true)) return;
    auto [ctx, cancel] = util::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    // The loop runs before the collectors start, so batches that a collector sends from its Start
    // already have a reader.
    tasks_.push_back(util::StartThread("workloadmeta", [this] { loop(); }));
    startPuller();
    (void)startCandidates();
    log::Info("workloadmeta store initialized successfully");
  }

  void Stop() override {
    // Does nothing before Start or on a second call, so the destructor can call it after an
    // explicit Stop.
    if (!started_ || stopped_.exchange(true)) return;
    // Comes first: it ends the loop, its waits on subscribers and the context of a running pull,
    // which the steps below would otherwise wait for.
    cancel_();
    puller_.Stop();
    retry_.Stop();
    // pullCycle replaces pullCancel_ without a lock, so it is used here only after the puller has
    // been stopped.
    pullCancel_();
    if (util::Error err = health::Deregister(pullHealth_)) log::Warnf("error de-registering health check: %s", err);
    for (auto& t : tasks_) t.join();
    tasks_.clear();
    util::WriterLock lock(collectorMut_);
    // Covers only the collectors that started; those still in candidates_ get no Stop.
    for (auto& [_, c] : collectors_) c->Stop();
  }

  // Only queues the batch. The loop applies it later, so a getter called right after Notify may
  // still see the old state.
  void Notify(std::vector<CollectorEvent> events) override {
    if (events.empty()) return;
    if (started_ && !stopped_) {
      (void)eventCh_.Send(ctx_, std::move(events));
    } else {
      (void)eventCh_.Send(std::move(events));
    }
  }

  Subscription Subscribe(const std::string& name, std::optional<Filter> filter) override;
  void Unsubscribe(const Subscription& ch) override;

  std::expected<std::shared_ptr<Container>, util::Error> GetContainer(std::string_view id) override {
    return get<Container>(KindContainer, id);
  }
  std::expected<std::shared_ptr<ECSTask>, util::Error> GetECSTask(std::string_view id) override {
    return get<ECSTask>(KindECSTask, id);
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPod(std::string_view id) override {
    return get<KubernetesPod>(KindKubernetesPod, id);
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view containerID) override;
  std::expected<std::vector<std::shared_ptr<Container>>, util::Error> ListContainers() override;
  WorkloadDumpResponse Dump(bool verbose) override;

  // Applies one batch and notifies the subscribers (the loop's work).
  void handleEvents(const std::vector<CollectorEvent>& events);

 private:
  // Merges under the lock and returns a copy that the caller may change without touching the
  // store. NotFound names the kind when the store has no map for it, otherwise the ID; an entity
  // of another type than T also counts as not found.
  template <class T>
  std::expected<std::shared_ptr<T>, util::Error> get(std::string_view kind, std::string_view id) {
    util::ReaderLock lock(storeMut_);
    auto k = store_.find(std::string(kind));
    if (k == store_.end()) return std::unexpected(errors::NewNotFound(kind));
    auto e = k->second.find(std::string(id));
    if (e == k->second.end()) return std::unexpected(errors::NewNotFound(id));
    auto merged = std::dynamic_pointer_cast<T>(Merge(e->second, {}));
    if (!merged) return std::unexpected(errors::NewNotFound(id));
    return merged;
  }

  bool startCandidates();
  void pull(const util::Context& ctx);
  void loop();
  void startPuller();
  void pullCycle();
  void notifyChannel(const subscriber& sub, std::vector<Event> events, bool wait);

  util::Clock* clock_;
  util::SharedMutex storeMut_ ACQUIRED_BEFORE(subscribersMut_);
  // Kind, then ID, then source. An ID is removed along with its last source, so the innermost map
  // is never empty between batches.
  std::map<std::string, std::map<std::string, SourceToEntity>> store_ GUARDED_BY(storeMut_);
  util::SharedMutex subscribersMut_;
  std::vector<subscriber> subscribers_ GUARDED_BY(subscribersMut_);
  util::SharedMutex collectorMut_;
  // A collector is in at most one of these two maps: it moves to collectors_ once its Start
  // succeeds, and is dropped when Start fails for good.
  std::map<std::string, std::unique_ptr<Collector>> candidates_ GUARDED_BY(collectorMut_);
  std::map<std::string, std::unique_ptr<Collector>> collectors_ GUARDED_BY(collectorMut_);
  util::Chan<std::vector<CollectorEvent>> eventCh_{kEventChCapacity};

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
  // The pulls and the collectors' start retries run on the shared timer
  // threads; one task never runs two calls at once.
  util::TimerTask puller_;
  util::TimerTask retry_;
  // Set once no candidate is left, so later retry ticks do not take the writer lock that pulls
  // would have to wait for.
  std::atomic<bool> retryDone_{false};
  health::Handle pullHealth_;
  util::CancelFunc pullCancel_ = [] {};  // used by the puller's calls, then by Stop
};

// storeMut_ is held until the subscriber is in the list. A batch applied later therefore finds it
// there, and one applied earlier is in the snapshot; releasing the lock in between could lose a
// batch. A batch applied just before may show up in both the snapshot and a later bundle.
Subscription StoreImpl::Subscribe(const std::string& name, std::optional<Filter> filter) {
  util::ReaderLock lock(storeMut_);
  // Room for one bundle lets the snapshot go in before the caller has the queue. Waiting for an
  // acknowledgement here would be pointless, as nobody can read yet. An empty snapshot sends no
  // bundle.
  subscriber sub{name, std::make_shared<BundleChan>(1), std::move(filter)};
  std::vector<Event> events;
  for (const auto& [kind, entities] : store_) {
    if (sub.filter && !sub.filter->MatchKind(kind)) continue;
    for (const auto& [id, ste] : entities) {
      auto [selected, ok] =
          sub.filter ? sub.filter->SelectSources(SortedSources(ste)) : std::make_pair(SortedSources(ste), true);
      if (!ok) continue;
      events.push_back(Event{EventTypeSet, selected, Merge(ste, selected)});
    }
  }
  // The store's maps are ordered by kind, then ID: already sorted.
  notifyChannel(sub, std::move(events), false);
  util::WriterLock subLock(subscribersMut_);
  subscribers_.push_back(sub);
  return sub.ch;
}

void StoreImpl::Unsubscribe(const Subscription& ch) {
  util::WriterLock lock(subscribersMut_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const subscriber& s) { return s.ch == ch; });
  if (it == subscribers_.end()) return;
  // Leaving the list is not enough: handleEvents may be working on a copy of it and be waiting on
  // this very queue.
  subscribers_.erase(it);
  // A closed queue refuses every later send: no bundle reaches it anymore.
  ch->Close();
}

// With `wait`, delivery has two stages: first room in the queue, without a time limit, then up to
// one second for the subscriber to signal `done`.
void StoreImpl::notifyChannel(const subscriber& sub, std::vector<Event> events, bool wait) {
  if (events.empty()) return;
  auto done = std::make_shared<util::Chan<util::Signal>>(0);
  // Built before the events are moved into the bundle, because the timeout warning below still
  // needs them.
  std::string summary;
  for (const Event& ev : events) {
    const EntityID id = ev.Entity ? ev.Entity->GetID() : EntityID{};
    summary +=
        util::Sprintf("{Type:%d Sources:%v Kind:%s ID:%s}", static_cast<int>(ev.Type), ev.Sources, id.Kind, id.ID);
  }
  EventBundle bundle{std::move(events), done};
  if (!wait) {
    (void)sub.ch->TrySend(std::move(bundle));
    return;
  }
  // Waits for room as long as it takes: only the store's stop or the
  // subscriber's Unsubscribe (which closes the queue) ends the wait.
  bool sent = false;
  bool stopping = false;
  util::Select()
      .Send(*sub.ch, std::move(bundle), [&](bool ok) { sent = ok; })
      .Recv(ctx_.Done(), [&] { stopping = true; })
      .Wait();
  if (stopping) return;
  if (!sent) return;  // unsubscribed meanwhile
  bool acked = false;
  util::Select()
      .Recv(*done, [&] { acked = true; })
      .Recv(ctx_.Done(), [&] { stopping = true; })
      .Deadline(std::chrono::steady_clock::now() + kBundleAckTimeout, [] {})
      .Wait();
  // A late subscriber keeps its bundle; only the wait ends, so that the other subscribers get
  // theirs.
  if (!acked && !stopping) {
    log::Warnf(
        "collector %q did not close the event bundle channel in time, continuing with downstream collectors. bundle "
        "dump: %+v",
        sub.name, "{Events:[" + summary + "]}");
  }
}

// Applies the whole batch first and notifies afterwards, so events describe the state after the
// batch. If sources a and b both set one entity in a batch, an unfiltered subscriber gets two set
// events, each with the sources [a b].
void StoreImpl::handleEvents(const std::vector<CollectorEvent>& events) {
  {
    util::WriterLock lock(storeMut_);
    for (const CollectorEvent& ev : events) {
      if (!ev.Entity) continue;
      const EntityID id = ev.Entity->GetID();
      // Creates the kind's map even for an unset, and the map stays when its last entity goes.
      // From then on ListContainers returns an empty list instead of NotFound.
      auto& byID = store_[id.Kind];
      switch (ev.Type) {
        case EventTypeSet:
          byID[id.ID][ev.Source] = ev.Entity;
          break;
        case EventTypeUnset: {
          auto it = byID.find(id.ID);
          // An unset for an unknown ID changes nothing here, but the pass below still sends it on.
          if (it == byID.end()) break;
          it->second.erase(ev.Source);
          if (it->second.empty()) byID.erase(it);
          break;
        }
        default:
          log::Errorf("cannot handle event of type %d. event dump: %+v", static_cast<int>(ev.Type),
                      ev.Entity->String(false));
      }
    }
  }
  std::vector<subscriber> subs;
  {
    util::ReaderLock lock(subscribersMut_);
    // Copied so that the lock is free during the waits below: Unsubscribe needs it for writing,
    // and its Close is what ends a wait on a full queue.
    subs = subscribers_;
  }
  for (const subscriber& sub : subs) {
    std::vector<Event> out;
    {
      // Only this task writes the store; the read lock keeps getters honest.
      util::ReaderLock lock(storeMut_);
      for (const CollectorEvent& ev : events) {
        if (!ev.Entity) continue;
        const EntityID id = ev.Entity->GetID();
        // The event's own source decides whether the subscriber hears of it at all; a change from
        // a filtered-out source is skipped even if the entity has other sources that match.
        auto [evSources, match] =
            sub.filter ? sub.filter->SelectSources({ev.Source}) : std::make_pair(std::vector{ev.Source}, true);
        if (!match || (sub.filter && !sub.filter->MatchKind(id.Kind))) continue;
        std::vector<std::string> selected;
        std::shared_ptr<Entity> merged;
        auto k = store_.find(id.Kind);
        if (k != store_.end()) {
          auto e = k->second.find(id.ID);
          if (e != k->second.end()) {
            selected =
                sub.filter ? sub.filter->SelectSources(SortedSources(e->second)).first : SortedSources(e->second);
            if (!selected.empty()) merged = Merge(e->second, selected);
          }
        }
        // The outgoing type follows what is left, not the incoming type. With reports from a and
        // b, an unset from a goes out as a set with [b]; a subscriber that filters on a alone gets
        // an unset with [a], though the entity is still stored.
        if (merged) {
          out.push_back(Event{EventTypeSet, std::move(selected), std::move(merged)});
        } else {
          // A set whose entity is gone after the batch goes out as an unset
          // of its identity: every subscriber reads the entity of a set.
          out.push_back(Event{EventTypeUnset, evSources, std::make_shared<EntityIDEntity>(id)});
        }
      }
    }
    // Sent after the store lock is released. Subscribers are served in turn, so a slow one delays
    // those after it and the next batch.
    notifyChannel(sub, std::move(out), true);
  }
}

// Scans the pods in ID order and merges each one before looking at its containers, so the cost
// grows with the number of pods. The first match wins.
std::expected<std::shared_ptr<KubernetesPod>, util::Error> StoreImpl::GetKubernetesPodForContainer(
    std::string_view containerID) {
  util::ReaderLock lock(storeMut_);
  auto k = store_.find(std::string(KindKubernetesPod));
  if (k != store_.end()) {
    for (const auto& [id, ste] : k->second) {
      auto pod = std::dynamic_pointer_cast<KubernetesPod>(Merge(ste, {}));
      if (!pod) continue;
      for (const auto& c : pod->Containers) {
        if (c.ID == containerID) return pod;
      }
    }
  }
  return std::unexpected(errors::NewNotFound(containerID));
}

std::expected<std::vector<std::shared_ptr<Container>>, util::Error> StoreImpl::ListContainers() {
  util::ReaderLock lock(storeMut_);
  auto k = store_.find(std::string(KindContainer));
  if (k == store_.end()) return std::unexpected(errors::NewNotFound(KindContainer));
  std::vector<std::shared_ptr<Container>> out;
  for (const auto& [id, ste] : k->second) {
    if (auto c = std::dynamic_pointer_cast<Container>(Merge(ste, {}))) out.push_back(std::move(c));
  }
  return out;
}

WorkloadDumpResponse StoreImpl::Dump(bool verbose) {
  util::ReaderLock lock(storeMut_);
  WorkloadDumpResponse out;
  for (const auto& [kind, entities] : store_) {
    WorkloadEntity& we = out.Entities[kind];
    for (const auto& [id, ste] : entities) {
      // Entities that carry nothing but their identity have no content to print and are left out.
      auto supported = [&](const Entity& e) {
        if (e.TypeName() == "EntityID") {
          log::Debugf("Ignoring entity %s: %w", id, util::Errorf("unsupported type %s", e.TypeName()));
          return false;
        }
        return true;
      };
      // With a single source, its report and the merged entity would be the same. With sources a
      // and b and ID x the keys are "source:a id: x", "source:b id: x" and "sources(merged):[a b]
      // id: x".
      if (verbose && ste.size() > 1) {
        for (const auto& [source, e] : ste) {
          if (e && supported(*e)) we.Infos["source:" + source + " id: " + id] = e->String(true);
        }
      }
      auto merged = Merge(ste, {});
      if (!merged || !supported(*merged)) continue;
      std::string key = "sources(merged):[";
      bool first = true;
      for (const auto& [source, _] : ste) {
        if (!first) key += ' ';
        key += source;
        first = false;
      }
      key += "] id: " + id;
      we.Infos[key] = merged->String(verbose);
    }
  }
  return out;
}

// Returns true when nothing is left to retry, which includes collectors given up on. The writer
// lock is held through each Start, so a pull waits until the round is over.
bool StoreImpl::startCandidates() {
  util::WriterLock lock(collectorMut_);
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    util::Error err = it->second->Start(ctx_, *this);
    if (err && retry::IsErrWillRetry(err)) {
      log::Debugf("workloadmeta collector %q could not start, but will retry. error: %s", it->first, err);
      ++it;
    } else if (err) {
      log::Infof("workloadmeta collector %q could not start. error: %s", it->first, err);
      it = candidates_.erase(it);
    } else {
      log::Infof("workloadmeta collector %q started successfully", it->first);
      // Moved out before the erase, which destroys the map node and returns the next position.
      collectors_[it->first] = std::move(it->second);
      it = candidates_.erase(it);
    }
  }
  return candidates_.empty();
}

void StoreImpl::pull(const util::Context& ctx) {
  util::ReaderLock lock(collectorMut_);
  // Pulls run one after another in the puller task, each under the cycle's
  // 5-second context.
  for (const auto& [name, c] : collectors_) {
    // An error does not stop the round. The collectors share one context, so a slow one leaves
    // less time to those after it in name order.
    if (util::Error err = c->Pull(ctx)) log::Warnf("error pulling from collector %q: %s", name, err);
  }
}

// Heartbeats are taken between batches, so a handleEvents call that blocks leaves them unread. The
// loop ends on cancellation, even with batches still queued.
void StoreImpl::loop() {
  health::Handle h = health::RegisterLiveness("workloadmeta-store");
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(ctx_.Done(), [&] { done = true; })
        .Recv(eventCh_,
              [&](std::optional<std::vector<CollectorEvent>> b) {
                if (b) handleEvents(*b);
              })
        .Recv(h.C(), [] {})
        .Wait();
  }
  if (util::Error err = health::Deregister(h)) log::Warnf("error de-registering health check: %s", err);
}

void StoreImpl::startPuller() {
  pullHealth_ = health::RegisterLiveness("workloadmeta-puller");
  // The first pull at once, then one every pull period, each under a
  // context of one period. The heartbeats are taken at each pull (the
  // catalog sends one every 15 s): a pull that hangs turns the puller
  // unhealthy.
  puller_ = util::Timers().Every(*clock_, util::Duration::zero(), kPullPeriod, [this] { pullCycle(); });
  retry_ = util::Timers().Every(*clock_, kRetryPeriod, [this] {
    if (!retryDone_.load() && startCandidates()) retryDone_.store(true);
  });
}

void StoreImpl::pullCycle() {
  // Takes the heartbeats that have piled up since the last cycle, however many there are.
  while (pullHealth_.C()->TryRecv()) {
  }
  // Releases the previous cycle's context before its cancel function is replaced; on the first
  // cycle this is the empty default.
  pullCancel_();
  auto [ctx, cancel] = util::WithTimeout(ctx_, kPullPeriod);
  pullCancel_ = cancel;
  pull(ctx);
}

}  // namespace

std::unique_ptr<Store> NewStore(const CollectorCatalog& catalog, util::Clock* clock) {
  return std::make_unique<StoreImpl>(catalog, clock);
}

// Never destroyed, so it stays usable during static destruction, and its destructor will not stop
// it. The catalog is read on the first call: collectors registered later are not in this store.
// The caller still has to call Start.
Store& GetGlobalStore() {
  static Store* s = NewStore(DefaultCatalog()).release();
  return *s;
}

}  // namespace kelvane::workloadmeta
