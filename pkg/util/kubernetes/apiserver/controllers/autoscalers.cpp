/*
 * Keeps external metric values in step with the autoscalers that ask for them. Informer events
 * queue keys, one queue for HPAs and one for BPAs; each worker looks the object up, derives its
 * metric values and puts them in the local cache toStore_. While this process leads, the
 * processing loop merges that cache with the global store, has the processor refresh the values
 * and writes them back, and on a second ticker deletes stored values that are no longer used. mu_
 * keeps syncs, deletions and garbage collection apart; toStore_.m guards the cache and is taken
 * after mu_ where both are held.
 */
#include "pkg/util/kubernetes/apiserver/controllers/autoscalers.h"

#include <algorithm>

#include "pkg/config/keys.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/common/namespace.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::apiserver {

namespace {

using autoscalers::BrimlinePodAutoscaler;
using autoscalers::ExternalMetricValue;
using autoscalers::HorizontalPodAutoscaler;

// `kubectl apply` records the applied manifest under this key. Equal values on two versions of an
// object show that the applied configuration stayed the same, as when just the status moved.
constexpr const char* kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";
// The bound is inclusive, see handleErr: a key with a count of 9 is queued once more, one with 10
// is dropped.
constexpr int kMaxRetries = 9;

std::string Dump(const ObjectPtr& o) { return o ? o->dump() : std::string("null"); }

// The object as an HPA, when it is one.
std::optional<HorizontalPodAutoscaler> AsHPA(const ObjectPtr& o) {
  if (!o || !o->is_object()) return std::nullopt;
  auto k = o->find("kind");
  // Informer lists carry the kind on the list only.
  if (k != o->end() && !(k->is_string() && k->get<std::string>() == "HorizontalPodAutoscaler")) return std::nullopt;
  auto h = autoscalers::HPAFromObject(*o);
  // A failed conversion looks the same to callers as an object of another kind; the error itself
  // goes no further.
  if (!h) return std::nullopt;
  return std::move(*h);
}

// A missing annotation reads as an empty string, so two objects that both lack it compare as equal
// in the update handlers.
std::string Annotation(const autoscalers::AutoscalerMeta& m, const char* key) {
  auto it = m.Annotations.find(key);
  return it == m.Annotations.end() ? std::string() : it->second;
}

std::vector<std::string> Keys(const autoscalers::ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

// A wait of 90 s gives "1m30s". Fractions of a second are cut off, so 500 ms shows as "0m0s".
std::string CRDMissingMessage(int attempt, util::Duration wait) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return util::Sprintf("BPA CRD missing (attempt=%d): will retry in %dm%ds", attempt, secs / 60, secs % 60);
}

// `out` is written on success alone; after an error it keeps what the caller had in it.
util::Error UnstructuredIntoBPA(const ObjectPtr& obj, BrimlinePodAutoscaler& out) {
  if (!obj || !obj->is_object()) return util::Errorf("could not cast Unstructured object: %v", Dump(obj));
  auto b = autoscalers::BPAFromObject(*obj);
  if (!b) return b.error();
  out = std::move(*b);
  return {};
}

// Stores its parts and starts nothing. The informers are set later, by EnableHPA and enableBPA,
// since weak_from_this gives no usable pointer inside a constructor.
AutoscalersController::AutoscalersController(std::shared_ptr<apiserver::Client> client,
                                             std::shared_ptr<apiserver::EventRecorder> recorder,
                                             std::function<bool()> isLeader,
                                             std::shared_ptr<autoscalers::ProcessorInterface> proc,
                                             std::shared_ptr<custommetrics::Store> store, PollerConfig poller)
    : recorder_(std::move(recorder)),
      hpaProc_(std::move(proc)),
      store_(std::move(store)),
      clientSet_(std::move(client)),
      poller_(poller),
      isLeaderFunc_(std::move(isLeader)) {}

AutoscalersController::~AutoscalersController() {
  hpaQueue_.ShutDown();
  if (bpaQueue_) bpaQueue_->ShutDown();
  if (loop_.joinable()) {
    // A thread cannot join itself, std::thread reports that as an error, so the loop's own thread
    // takes the other way out.
    if (loop_.get_id() == std::this_thread::get_id()) {
      util::LetGo(loop_);  // the loop held the last reference: it is ending now
    } else {
      // The loop watches its stop context and not the queues, so this join lasts until that
      // context has ended.
      loop_.join();
    }
  }
}

std::expected<std::shared_ptr<AutoscalersController>, util::Error> NewAutoscalersController(
    std::shared_ptr<apiserver::Client> client, std::shared_ptr<apiserver::EventRecorder> recorder,
    std::function<bool()> isLeader, std::shared_ptr<autoscalers::ZephrelClient> zephrelClient) {
  const auto& cfg = config::Global();
  PollerConfig poller{cfg.GetInt("hpa_watcher_gc_period"), cfg.GetInt("external_metrics_provider.refresh_period")};
  // With a period of 0 the next tick would never move past the current time, and processingLoop
  // would spin without waiting.
  if (poller.gcPeriodSeconds < 1 || poller.refreshPeriod < 1) {
    return std::unexpected(
        util::Errorf("tickers must be strictly positive in the AutoscalersController [GC: %d s, "
                     "Refresh: %d s]",
                     poller.gcPeriodSeconds, poller.refreshPeriod));
  }
  auto proc = autoscalers::NewProcessor(std::move(zephrelClient));
  auto store =
      custommetrics::NewConfigMapStore(client, common::GetResourcesNamespace(), cfg.GetString("hpa_configmap_name"));
  if (!store) {
    log::Errorf("Could not instantiate the local store for the External Metrics %v", store.error());
    return std::unexpected(store.error());
  }
  return std::make_shared<AutoscalersController>(std::move(client), std::move(recorder), std::move(isLeader),
                                                 std::move(proc), std::move(*store), poller);
}

// ---- informers and run loops ----------------------------------------------------------------

void AutoscalersController::EnableHPA(std::shared_ptr<SharedInformer> hpaInformer) {
  // The controller must already be owned by a shared_ptr here. Otherwise the weak pointer below is
  // empty and each event would be dropped without a trace.
  hpaInformer_ = std::move(hpaInformer);
  // The informer may outlive the controller: each delivery holds it, and
  // one that comes after it is gone is dropped.
  std::weak_ptr<AutoscalersController> self = weak_from_this();
  hpaInformer_->AddEventHandler({.onAdd =
                                     [self](const ObjectPtr& o) {
                                       if (auto c = self.lock()) c->addAutoscaler(o);
                                     },
                                 .onUpdate =
                                     [self](const ObjectPtr& oldObj, const ObjectPtr& newObj) {
                                       if (auto c = self.lock()) c->updateAutoscaler(oldObj, newObj);
                                     },
                                 .onDelete =
                                     [self](const Deleted& d) {
                                       if (auto c = self.lock()) c->deleteAutoscaler(d);
                                     }});
}

// The stop is looked at once more after the sync, so an informer that syncs just as the stop ends
// still gives false and the caller starts no worker.
bool AutoscalersController::WaitSynced(const util::Context& stop, const std::function<bool()>& synced) {
  while (!synced()) {
    if (stop.Err()) return false;
    (void)stop.Done().RecvFor(std::chrono::milliseconds(50));
  }
  return !stop.Err();
}

// Returns false just for a missing key. A sync error is handed to handleErr, which forgets the key
// or queues it again before Done, and the worker carries on with the next one.
bool AutoscalersController::processNext(WorkQueue& q, bool bpa) {
  auto key = q.Get();
  if (!key) {
    if (bpa) {
      log::Error("BPA controller HPAqueue is shutting down, stopping processing");
    } else {
      log::Info("HPA controller HPAqueue is shutting down, stopping processing");
    }
    return false;
  }
  log::Tracef("Processing %s", *key);
  util::Error err = bpa ? syncBPA(*key) : syncHPA(*key);
  handleErr(err, *key, q);
  q.Done(*key);
  return true;
}

void AutoscalersController::worker(const util::Context& stop, WorkQueue& q, bool bpa) {
  // Started again a second after it returns, until the stop.
  while (!stop.Err()) {
    while (processNext(q, bpa)) {}
    // Tells a shutdown from other ways out of the inner loop: a closed queue ends the worker now,
    // without the one-second pause.
    if (q.ShuttingDown()) return;
    (void)stop.Done().RecvFor(std::chrono::seconds(1));
  }
}

void AutoscalersController::RunHPA(const util::Context& stop) {
  log::Info("Starting HPA Controller ... ");
  // An informer that has not been set counts as not synced, so a run without EnableHPA waits here
  // until the stop.
  if (!WaitSynced(stop, [this] { return hpaInformer_ && hpaInformer_->HasSynced(); })) {
    log::Info("Stopping HPA Controller");
    hpaQueue_.ShutDown();
    return;
  }
  std::thread w = util::StartThread("hpa-worker", [this, stop] { worker(stop, hpaQueue_, false); });
  (void)stop.Done().Recv();
  log::Info("Stopping HPA Controller");
  // Shut down first, then join: the worker may be waiting in Get and would not see the stop
  // context from there.
  hpaQueue_.ShutDown();
  w.join();
}

// Returns false when the stop ends the wait and true otherwise, also after an error that does not
// mean a missing CRD. The wait doubles up to the cap: an initial 10 s with a cap of 60 s would
// give 10, 20, 40, 60, 60.
bool AutoscalersController::waitForBPACRD(const util::Context& stop, apiserver::Client& client) {
  util::Duration wait = crdBackoff_.initial;
  for (int attempt = 1;; ++attempt) {
    // The list is a probe: whether it succeeds matters, and its items are not used.
    auto res = client.List(kBrimlinePodAutoscalers, "", {});
    if (res) {
      log::Info("BPA CRD check successful");
      return true;
    }
    const auto* st = util::As<StatusError>(res.error());
    // Not found is not enough on its own. The status must also name the BPA group and resource,
    // which rules out a 404 about something else. For this comparison kind() holds the resource
    // name.
    const bool missing = IsNotFound(res.error()) && st && st->group() == kBrimlinePodAutoscalers.group &&
                         st->kind() == kBrimlinePodAutoscalers.resource;
    if (!missing) {
      log::Errorf("BPA CRD check failed: not retryable: %s", res.error().message());
      return true;
    }
    log::Warn(CRDMissingMessage(attempt, wait));
    // The receive doubles as the sleep between attempts, and a stop cuts it short.
    if (stop.Done().RecvFor(wait).has_value() || stop.Err()) return false;
    wait = std::min(wait * 2, crdBackoff_.max);
  }
}

void AutoscalersController::enableBPA(SharedInformerFactory& factory) {
  log::Info("Enabling BPA controller");
  bpaInformer_ = factory.InformerFor(kBrimlinePodAutoscalers);
  // The queue has to exist before the handlers are added, because addBPA and updateBPA queue
  // nothing while it is null.
  bpaQueue_ = std::make_unique<WorkQueue>("bpa-autoscalers", std::chrono::milliseconds(1), std::chrono::seconds(1000));
  std::weak_ptr<AutoscalersController> self = weak_from_this();
  bpaInformer_->AddEventHandler({.onAdd =
                                     [self](const ObjectPtr& o) {
                                       if (auto c = self.lock()) c->addBPA(o);
                                     },
                                 .onUpdate =
                                     [self](const ObjectPtr& oldObj, const ObjectPtr& newObj) {
                                       if (auto c = self.lock()) c->updateBPA(oldObj, newObj);
                                     },
                                 .onDelete =
                                     [self](const Deleted& d) {
                                       if (auto c = self.lock()) c->deleteBPA(d);
                                     }});
  util::MutexLock lock(mu_);
  // Set last and under mu_, so that when gc reads true under the same lock the informer and the
  // queue are already in place.
  bpaEnabled_ = true;
}

void AutoscalersController::RunBPA(const util::Context& stop, std::shared_ptr<apiserver::Client> bpaClient,
                                   std::shared_ptr<SharedInformerFactory> bpaFactory) {
  // A stop during the CRD wait returns before enableBPA, when there is no BPA queue to shut down
  // yet.
  if (!waitForBPACRD(stop, *bpaClient)) return;
  enableBPA(*bpaFactory);
  log::Info("Starting BPA Controller ... ");
  // Started after enableBPA, so the handlers are in place when the informer's first objects
  // arrive.
  bpaFactory->Start(stop);
  if (!WaitSynced(stop, [this] { return bpaInformer_->HasSynced(); })) {
    log::Info("Stopping BPA Controller");
    bpaQueue_->ShutDown();
    return;
  }
  std::thread w = util::StartThread("bpa-worker", [this, stop] { worker(stop, *bpaQueue_, true); });
  (void)stop.Done().Recv();
  log::Info("Stopping BPA Controller");
  bpaQueue_->ShutDown();
  w.join();
}

// Returns at once, the work runs in loop_. Call it once per controller: assigning to a std::thread
// that is still joinable terminates the process.
void AutoscalersController::processingLoop(const util::Context& stop) {
  const auto refresh = std::chrono::seconds(poller_.refreshPeriod);
  const auto gcPeriod = std::chrono::seconds(poller_.gcPeriodSeconds);
  loop_ = util::StartThread("hpa-processing", [this, stop, refresh, gcPeriod] {
    // Both tickers live in this task and end with it at the stop.
    auto nextRefresh = std::chrono::steady_clock::now() + refresh;
    auto nextGC = std::chrono::steady_clock::now() + gcPeriod;
    while (!stop.Err()) {
      auto due = std::min(nextRefresh, nextGC);
      auto wait = std::chrono::duration_cast<util::Duration>(due - std::chrono::steady_clock::now());
      // A tick already due gives a wait of zero or less, and the loop goes straight on to the
      // work.
      if (wait > util::Duration::zero() && (stop.Done().RecvFor(wait).has_value() || stop.Err())) return;
      auto now = std::chrono::steady_clock::now();
      // One ticker is served per pass, and the refresh goes first when both are due. The
      // collection stays due and gets a following pass, once no refresh is due ahead of it.
      if (now >= nextRefresh) {
        nextRefresh += refresh;
        // With a period of 30 s, a tick due at 100 s but served at 165 s first moves to 130 s.
        // That is already past, so the next one is set to 195 s.
        if (nextRefresh <= now) nextRefresh = now + refresh;  // ticks missed while busy are dropped
        // Leadership is asked at each tick and the schedule moves on either way, so a process that
        // becomes leader starts with its next tick.
        if (isLeaderFunc_()) updateExternalMetrics();
      } else if (now >= nextGC) {
        nextGC += gcPeriod;
        if (nextGC <= now) nextGC = now + gcPeriod;
        if (isLeaderFunc_()) gc();
      }
    }
  });
}

// ---- refresh and garbage collection --------------------------------------------------------

void AutoscalersController::updateExternalMetrics() {
  // The global store is the starting point and the local cache is laid over it. When the store
  // cannot be read the round ends, and the cache keeps its entries for the next tick.
  auto stored = store_->ListAllExternalMetricValues();
  if (!stored) {
    log::Errorf("Error while retrieving external metrics from the store: %s", stored.error().message());
    return;
  }
  // The result is not looked at: entries that could not be deleted are listed again on the next
  // round and tried again.
  if (!stored->Deprecated.empty()) {
    (void)store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.Deprecated = stored->Deprecated});
  }
  autoscalers::ValueMap emList;
  for (auto& v : stored->External) emList.insert_or_assign(custommetrics::ExternalMetricValueKeyFunc(v), v);
  {
    // The lock covers just the merge. The block ends before the processor and the store are
    // called, so the workers and handlers are not kept from the cache during those calls.
    util::MutexLock lock(toStore_.m);
    for (const auto& [key, v] : toStore_.data) {
      auto it = emList.find(key);
      // A cached entry wins when the store lacks its key or has other labels for it. With equal
      // labels the stored entry stays, and with it the value from the last refresh.
      if (it == emList.end() || it->second.Labels != v.Labels) emList.insert_or_assign(key, v);
    }
  }
  if (emList.empty()) {
    log::Debug("No External Metrics to evaluate at the moment");
    return;
  }
  auto updated = hpaProc_->UpdateExternalMetrics(emList);
  if (auto err = store_->SetExternalMetricValues(updated)) {
    log::Errorf("Not able to store the updated metrics in the Global Store: %v", err);
  }
}

void AutoscalersController::gc() {
  // Held for the whole run, so syncs and delete handlers wait. Otherwise a sync could add values
  // for an autoscaler that is not in the lists taken below.
  util::MutexLock lock(mu_);
  const bool bpa = bpaEnabled_;
  log::Infof("Starting garbage collection process on the Autoscalers: bpa=%v", bpa);
  std::vector<BrimlinePodAutoscaler> bpas;
  if (bpa && bpaInformer_) {
    auto objs = bpaInformer_->GetLister().List();
    log::Debugf("Garbage collection over %d BPAs", objs.size());
    for (const auto& o : objs) {
      BrimlinePodAutoscaler b;
      if (auto err = UnstructuredIntoBPA(o, b)) {
        log::Errorf("Unable to cast object from local cache into a BPA: %v", err);
        continue;
      }
      bpas.push_back(std::move(b));
    }
  }
  std::vector<HorizontalPodAutoscaler> hpas;
  if (hpaInformer_) {
    for (const auto& o : hpaInformer_->GetLister().List()) {
      if (auto h = AsHPA(o)) hpas.push_back(std::move(*h));
    }
  }
  auto stored = store_->ListAllExternalMetricValues();
  if (!stored) {
    log::Errorf("Could not list external metrics from store: %v", stored.error());
    return;
  }
  // Just the `External` values are compared with the autoscalers; the deprecated ones are cleared
  // by updateExternalMetrics.
  auto gone = autoscalers::DiffExternalMetrics(hpas, bpas, stored->External);
  if (auto err = store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.External = gone})) {
    log::Errorf("Could not delete the external metrics in the store: %v", err);
    return;
  }
  // Reached after the global delete succeeded; on a failure both copies stay for the next run.
  // Left in the cache, these values would be written back to the store by the next refresh.
  deleteFromLocalStore(gone);
  log::Infof("Done GC run. Deleted %d metrics", gone.size());
}

void AutoscalersController::deleteFromLocalStore(const std::vector<ExternalMetricValue>& values) {
  util::MutexLock lock(toStore_.m);
  for (const auto& v : values) toStore_.data.erase(custommetrics::ExternalMetricValueKeyFunc(v));
}

// Returns a copy made under the lock, so the caller can read it while the workers go on changing
// the cache.
autoscalers::ValueMap AutoscalersController::LocalCache() {
  util::MutexLock lock(toStore_.m);
  return toStore_.data;
}

// ---- synchronisation --------------------------------------------------------------------

util::Error AutoscalersController::syncHPA(const std::string& key) {
  // Held from the lister read to the cache write. A delete event in between would clear the cache
  // first, and this sync would then put the deleted autoscaler's values back.
  util::MutexLock lock(mu_);
  auto parts = SplitMetaNamespaceKey(key);
  if (!parts) {
    log::Errorf("Could not split the key: %v", parts.error());
    return parts.error();
  }
  auto got = hpaInformer_->GetLister().Get(parts->first, parts->second);
  if (!got) {
    // A deleted object still comes back as an error, so handleErr queues the key again until its
    // limit is reached.
    if (IsNotFound(got.error())) {
      log::Infof("HorizontalPodAutoscaler %v has been deleted but was not caught in the EventHandler. GC will cleanup.",
                 key);
    } else {
      log::Errorf("Unable to retrieve Horizontal Pod Autoscaler %v from store: %v", key, got.error());
    }
    return got.error();
  }
  if (!*got || (*got)->is_null()) {
    log::Errorf("Could not parse empty hpa %s/%s from local store", parts->first, parts->second);
    return EntityEmptyError();
  }
  auto hpa = autoscalers::HPAFromObject(**got);
  if (!hpa) {
    log::Errorf("Unable to retrieve Horizontal Pod Autoscaler %v from store: %v", key, hpa.error());
    return hpa.error();
  }
  auto values = autoscalers::InspectHPA(*hpa);
  // An autoscaler without external metrics is a success: the cache stays as it is and the key is
  // forgotten.
  if (values.empty()) return {};
  auto processed = hpaProc_->ProcessEMList(values);
  // Taken after ProcessEMList, so the cache is not locked while the processor works. The order is
  // mu_ first, then this lock; taking them the other way round elsewhere could deadlock.
  util::MutexLock cache(toStore_.m);
  for (auto& [k, v] : processed) toStore_.data.insert_or_assign(k, v);
  log::Tracef("Local batch cache of Ref is %v", Keys(toStore_.data));
  return {};
}

// Takes the same path and locks as syncHPA. It has no separate check for an empty object, because
// UnstructuredIntoBPA turns null away with an error.
util::Error AutoscalersController::syncBPA(const std::string& key) {
  util::MutexLock lock(mu_);
  auto parts = SplitMetaNamespaceKey(key);
  if (!parts) {
    log::Errorf("Could not split the key: %v", parts.error());
    return parts.error();
  }
  auto got = bpaInformer_->GetLister().Get(parts->first, parts->second);
  if (!got) {
    if (IsNotFound(got.error())) {
      log::Infof("BrimlinePodAutoscaler %v has been deleted but was not caught in the EventHandler. GC will cleanup.",
                 key);
    } else {
      log::Errorf("Could not retrieve key %s from cache: %v", key, got.error());
    }
    return got.error();
  }
  BrimlinePodAutoscaler bpa;
  if (auto err = UnstructuredIntoBPA(*got, bpa)) {
    log::Errorf("Could not cast bpa %s retrieved from cache to bpa structure: %v", key, err);
    return err;
  }
  auto values = autoscalers::InspectBPA(bpa);
  if (values.empty()) return {};
  auto processed = hpaProc_->ProcessEMList(values);
  util::MutexLock cache(toStore_.m);
  for (auto& [k, v] : processed) toStore_.data.insert_or_assign(k, v);
  log::Tracef("Local batch cache of BPA is %v", Keys(toStore_.data));
  return {};
}

// Success and giving up both forget the key; the case between them queues it again with a delay
// set by the rate limiter.
void AutoscalersController::handleErr(const util::Error& err, const std::string& key, WorkQueue& queue) {
  if (!err) {
    log::Tracef("Faithfully dropping key %v", key);
    queue.Forget(key);
    return;
  }
  const int n = queue.NumRequeues(key);
  if (n > kMaxRetries) {
    log::Errorf("Too many errors trying to sync the autoscaler %v, dropping out of the %s: %v", key,
                &queue == &hpaQueue_ ? "HPAqueue" : "BPAqueue", err);
    queue.Forget(key);
    return;
  }
  // The number left follows from the inclusive bound: n = 1 gives 9 + 1 - 1 = 9 more tries and n =
  // 9 gives 1.
  log::Debugf("Error syncing the autoscaler %v, will rety for another %d times: %v", key, kMaxRetries + 1 - n, err);
  queue.AddRateLimited(key);
}

// ---- event handlers ---------------------------------------------------------------------

void AutoscalersController::enqueue(WorkQueue& q, const ObjectPtr& obj) {
  // The queue holds keys and not objects, so an object without a name cannot be queued and is
  // dropped with a debug line.
  if (!obj || NameOf(*obj).empty()) {
    log::Debugf("Couldn't get key for object %v: %v", Dump(obj), util::MakeError("object has no meta"));
    return;
  }
  q.AddRateLimited(MetaNamespaceKey(*obj));
}

void AutoscalersController::addAutoscaler(const ObjectPtr& obj) {
  auto hpa = AsHPA(obj);
  if (!hpa) {
    log::Errorf("Expected an HorizontalPodAutoscaler type, got: %v", Dump(obj));
    return;
  }
  log::Debugf("Adding autoscaler %s/%s", hpa->Meta.Namespace, hpa->Meta.Name);
  if (recorder_) recorder_->Event(*obj, "Normal", "Autoscaler is now handled by the Fleetward", "");
  enqueue(hpaQueue_, obj);
}

void AutoscalersController::updateAutoscaler(const ObjectPtr& oldObj, const ObjectPtr& newObj) {
  auto newHPA = AsHPA(newObj);
  if (!newHPA) {
    log::Errorf("Expected an HorizontalPodAutoscaler type, got: %v", Dump(newObj));
    return;
  }
  auto oldHPA = AsHPA(oldObj);
  if (!oldHPA) {
    log::Errorf("Expected an HorizontalPodAutoscaler type, got: %v", Dump(oldObj));
    // The old values cannot be worked out, so none are cleared from the cache, but the new version
    // is still synced.
    enqueue(hpaQueue_, newObj);
    return;
  }
  // Equal versions mean that the informer delivered the same object again, and this goes through
  // so its cache entries are rebuilt. Versions 41 and 42 with the same annotation are skipped; 41
  // and 42 with different annotations are processed.
  const bool resync = oldHPA->Meta.ResourceVersion == newHPA->Meta.ResourceVersion;
  if (!resync && Annotation(oldHPA->Meta, kLastAppliedAnnotation) == Annotation(newHPA->Meta, kLastAppliedAnnotation)) {
    log::Tracef("Update received for the %s/%s, without a relevant change to the configuration", newHPA->Meta.Namespace,
                newHPA->Meta.Name);
    return;
  }
  // Clears the values derived from the old version first. A metric that the new version no longer
  // asks for would otherwise stay cached, since the sync adds and replaces but removes nothing.
  deleteFromLocalStore(autoscalers::InspectHPA(*oldHPA));
  log::Tracef("Processing update event for autoscaler %s/%s with configuration: %s", newHPA->Meta.Namespace,
              newHPA->Meta.Name, util::Sprintf("%v", newHPA->Meta.Annotations));
  enqueue(hpaQueue_, newObj);
}

void AutoscalersController::deleteAutoscaler(const Deleted& d) {
  util::MutexLock lock(mu_);
  auto hpa = AsHPA(d.obj);
  if (!d.tombstone && hpa) {
    auto values = autoscalers::InspectHPA(*hpa);
    // The cache is cleared before the global store, because updateExternalMetrics does not take
    // mu_ and could write a cached value back after the delete.
    deleteFromLocalStore(values);
    log::Debugf("Deleting %s/%s from the local cache", hpa->Meta.Namespace, hpa->Meta.Name);
    // On this path a process that does not lead clears its own cache and leaves the global store
    // to the leader.
    if (!isLeaderFunc_()) return;
    log::Infof("Deleting entries of metrics from Ref %s/%s in the Global Store", hpa->Meta.Namespace, hpa->Meta.Name);
    if (store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.External = values})) {
      enqueue(hpaQueue_, d.obj);
    }
    return;
  }
  if (!d.tombstone) {
    log::Errorf("Could not get object from tombstone %#v", Dump(d.obj));
    return;
  }
  // A tombstone stands for a deletion that the watch did not see itself. Its object is the last
  // state known, and the values to delete are derived from that.
  if (!hpa) {
    log::Errorf("Tombstone contained object that is not an Autoscaler: %#v", Dump(d.obj));
    return;
  }
  log::Debugf("Deleting Metrics from Ref %s/%s", hpa->Meta.Namespace, hpa->Meta.Name);
  auto values = autoscalers::InspectHPA(*hpa);
  log::Debugf("Deleting %s/%s from the local cache", hpa->Meta.Namespace, hpa->Meta.Name);
  deleteFromLocalStore(values);
  if (store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.External = values})) {
    enqueue(hpaQueue_, d.obj);
  }
}

void AutoscalersController::addBPA(const ObjectPtr& obj) {
  BrimlinePodAutoscaler bpa;
  if (auto err = UnstructuredIntoBPA(obj, bpa)) {
    log::Errorf("Unable to cast obj %s to a BPA: %v", Dump(obj), err);
    return;
  }
  log::Debugf("Adding BPA %s/%s", bpa.Meta.Namespace, bpa.Meta.Name);
  if (recorder_) {
    // The recorder gets a copy, so the object shared with the informer is not touched.
    Object copy = *obj;
    recorder_->Event(copy, "Normal", "Autoscaler is now handled by the Fleetward", "");
  }
  if (bpaQueue_) enqueue(*bpaQueue_, obj);
}

void AutoscalersController::updateBPA(const ObjectPtr& oldObj, const ObjectPtr& newObj) {
  BrimlinePodAutoscaler newBPA, oldBPA;
  if (auto err = UnstructuredIntoBPA(newObj, newBPA)) {
    log::Errorf("Unable to cast obj %s to a BPA: %v", Dump(newObj), err);
    return;
  }
  // There is no queue until enableBPA has made one, and without it the rest of the handler has no
  // use.
  if (!bpaQueue_) return;
  if (auto err = UnstructuredIntoBPA(oldObj, oldBPA)) {
    log::Errorf("Unable to cast obj %s to a BPA: %v", Dump(oldObj), err);
    enqueue(*bpaQueue_, newObj);
    return;
  }
  // The same test as for HPAs: a repeat of the same version passes, and a new version passes when
  // its applied configuration differs.
  const bool resync = oldBPA.Meta.ResourceVersion == newBPA.Meta.ResourceVersion;
  if (!resync && Annotation(oldBPA.Meta, kLastAppliedAnnotation) == Annotation(newBPA.Meta, kLastAppliedAnnotation)) {
    log::Tracef("Update received for the %s/%s, without a relevant change to the configuration", newBPA.Meta.Namespace,
                newBPA.Meta.Name);
    return;
  }
  deleteFromLocalStore(autoscalers::InspectBPA(oldBPA));
  log::Tracef("Processing update event for bpa %s/%s with configuration: %s", newBPA.Meta.Namespace, newBPA.Meta.Name,
              util::Sprintf("%v", newBPA.Meta.Annotations));
  enqueue(*bpaQueue_, newObj);
}

void AutoscalersController::deleteBPA(const Deleted& d) {
  util::MutexLock lock(mu_);
  BrimlinePodAutoscaler bpa;
  // An empty error means success, hence the negation. When this is false, `bpa` is still
  // default-built and must not be used.
  const bool converted = !UnstructuredIntoBPA(d.obj, bpa);
  auto requeue = [&] {
    if (bpaQueue_) enqueue(*bpaQueue_, d.obj);
  };
  if (!d.tombstone && converted) {
    auto values = autoscalers::InspectBPA(bpa);
    deleteFromLocalStore(values);
    log::Debugf("Deleting %s/%s from the local cache", bpa.Meta.Namespace, bpa.Meta.Name);
    if (!isLeaderFunc_()) return;
    log::Infof("Deleting entries of metrics from BPA %s/%s in the Global Store", bpa.Meta.Namespace, bpa.Meta.Name);
    // The delete returns an error, so the condition holds on failure, and then the key is queued.
    if (store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.External = values})) requeue();
    return;
  }
  if (!d.tombstone) {
    log::Errorf("Could not get object from tombstone %#v", Dump(d.obj));
    return;
  }
  if (!converted) {
    log::Errorf("Tombstone contained object that is not an Autoscaler: %#v", Dump(d.obj));
    return;
  }
  log::Debugf("Deleting Metrics from BPA %s/%s", bpa.Meta.Namespace, bpa.Meta.Name);
  auto values = autoscalers::InspectBPA(bpa);
  log::Debugf("Deleting %s/%s from the local cache", bpa.Meta.Namespace, bpa.Meta.Name);
  deleteFromLocalStore(values);
  if (store_->DeleteExternalMetricValues(custommetrics::MetricsBundle{.External = values})) requeue();
}

// ---- the catalog entry ------------------------------------------------------------------

void startAutoscalersController(ControllerContext& ctx, ErrorQueue& errs) {
  // A failure here or in the next step is sent to `errs` and ends the start before a thread
  // exists.
  auto zc = autoscalers::NewZephrelClient();
  if (!zc) {
    (void)errs.Send(zc.error());
    return;
  }
  auto c = NewAutoscalersController(ctx.Client, ctx.EventRecorder, ctx.IsLeaderFunc, *zc);
  if (!c) {
    (void)errs.Send(c.error());
    return;
  }
  // Both threads below copy this shared_ptr, which keeps the controller alive until RunHPA and
  // RunBPA have returned.
  auto ctl = *c;
  // The tasks run until StopCh; a catalog runner lets go of them.
  if (ctx.BPAInformerFactory) {
    std::thread t = util::StartThread("bpa-ctrl", [ctl, stop = ctx.StopCh, cl = ctx.BPAClient,
                                                   f = ctx.BPAInformerFactory] { ctl->RunBPA(stop, cl, f); });
    util::LetGo(t);
  }
  // Done before the thread starts, so RunHPA finds the informer already set.
  ctl->EnableHPA(ctx.InformerFactory->InformerFor(kHorizontalPodAutoscalers));
  std::thread t = util::StartThread("hpa-ctrl", [ctl, stop = ctx.StopCh] { ctl->RunHPA(stop); });
  util::LetGo(t);
  // Does not block, since the loop gets its own thread; the catalog runner can go on to the next
  // entry.
  ctl->processingLoop(ctx.StopCh);
}

// Has to run before the catalog is walked, or the entry is missed. The settings are read when
// `enabled` is called and not at registration, and registering again just replaces the entry.
void RegisterAutoscalersController() {
  ControllerCatalog()["autoscalers"] = {[] {
                                          const auto& cfg = config::Global();
                                          return cfg.GetBool("external_metrics_provider.enabled") &&
                                                 !cfg.GetBool("external_metrics_provider.use_zephrelmetric_crd");
                                        },
                                        &startAutoscalersController};
}

}  // namespace kelvane::apiserver
