// The autoscalers controller: watches HorizontalPodAutoscalers (and, when
// enabled, BrimlinePodAutoscalers), keeps the external metric values each
// one needs in a local batch cache, and while this instance leads,
// refreshes them from the metrics query API every refresh period into the
// ConfigMap store and removes the values no autoscaler needs any more.
// It is the catalog's "autoscalers" entry; `agent` registers it and never
// starts it.
//
//   auto c = apiserver::NewAutoscalersController(client, recorder, isLeader, zephrelClient);
//   c->EnableHPA(factory->InformerFor(apiserver::kHorizontalPodAutoscalers));
//   std::thread t = util::StartThread("hpa-ctrl", [&] { c->RunHPA(stop); });
//   c->processingLoop(stop);                  // refresh and garbage collection
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fleetward/custommetrics/store.h"
#include "pkg/util/context.h"
#include "pkg/util/kubernetes/apiserver/controllers.h"
#include "pkg/util/kubernetes/apiserver/informer.h"
#include "pkg/util/kubernetes/apiserver/recorder.h"
#include "pkg/util/kubernetes/apiserver/workqueue.h"
#include "pkg/util/kubernetes/autoscalers/processor.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::apiserver {

struct PollerConfig {
  int64_t gcPeriodSeconds = 300;
  int64_t refreshPeriod = 30;
};

// The values the autoscalers need now, by value key.
struct metricsBatch {
  util::Mutex m;
  autoscalers::ValueMap data GUARDED_BY(m);
};

// The waits between checks for the BrimlinePodAutoscaler resource.
struct CRDBackoff {
  util::Duration initial = std::chrono::seconds(5);
  util::Duration max = std::chrono::seconds(300);
};
// "BPA CRD missing (attempt=%d): will retry in %dm%ds".
std::string CRDMissingMessage(int attempt, util::Duration wait);

// Converts an object in its unstructured (JSON object) form; any other
// value: "could not cast Unstructured object: %v".
util::Error UnstructuredIntoBPA(const ObjectPtr& obj, autoscalers::BrimlinePodAutoscaler& out);

class AutoscalersController : public std::enable_shared_from_this<AutoscalersController> {
 public:
  AutoscalersController(std::shared_ptr<apiserver::Client> client, std::shared_ptr<apiserver::EventRecorder> recorder,
                        std::function<bool()> isLeader, std::shared_ptr<autoscalers::ProcessorInterface> proc,
                        std::shared_ptr<custommetrics::Store> store, PollerConfig poller);
  ~AutoscalersController();

  // Its handlers hold the controller (owned by a shared_ptr) while they
  // deliver and drop what comes once it is gone.
  void EnableHPA(std::shared_ptr<SharedInformer> hpaInformer);
  // Until `stop` ends.
  void RunHPA(const util::Context& stop);
  void RunBPA(const util::Context& stop, std::shared_ptr<apiserver::Client> bpaClient,
              std::shared_ptr<SharedInformerFactory> bpaFactory);
  // Starts the task of the refresh and garbage-collection ticks; it ends with `stop`.
  void processingLoop(const util::Context& stop);

  // The handlers and steps (exposed for the tests).
  void addAutoscaler(const ObjectPtr& obj);
  void updateAutoscaler(const ObjectPtr& oldObj, const ObjectPtr& newObj);
  void deleteAutoscaler(const Deleted& d);
  void addBPA(const ObjectPtr& obj);
  void updateBPA(const ObjectPtr& oldObj, const ObjectPtr& newObj);
  void deleteBPA(const Deleted& d);
  util::Error syncHPA(const std::string& key);
  util::Error syncBPA(const std::string& key);
  void handleErr(const util::Error& err, const std::string& key, WorkQueue& queue);
  void updateExternalMetrics();
  void gc();
  void deleteFromLocalStore(const std::vector<autoscalers::ExternalMetricValue>& values);
  // Waits for the BrimlinePodAutoscaler resource; false when `stop` ended first.
  bool waitForBPACRD(const util::Context& stop, apiserver::Client& client);
  void enableBPA(SharedInformerFactory& factory);

  autoscalers::ValueMap LocalCache();
  WorkQueue& HPAqueue() { return hpaQueue_; }
  WorkQueue* BPAqueue() { return bpaQueue_.get(); }
  void SetCRDBackoff(CRDBackoff b) { crdBackoff_ = b; }

 private:
  bool processNext(WorkQueue& q, bool bpa);
  void worker(const util::Context& stop, WorkQueue& q, bool bpa);
  bool WaitSynced(const util::Context& stop, const std::function<bool()>& synced);
  void enqueue(WorkQueue& q, const ObjectPtr& obj);
  std::vector<autoscalers::ExternalMetricValue> bpaValues(const ObjectPtr& obj);

  std::shared_ptr<SharedInformer> hpaInformer_;
  std::shared_ptr<SharedInformer> bpaInformer_;
  std::shared_ptr<apiserver::EventRecorder> recorder_;
  WorkQueue hpaQueue_{"autoscalers", std::chrono::milliseconds(1), std::chrono::seconds(1000)};
  std::unique_ptr<WorkQueue> bpaQueue_;
  metricsBatch toStore_;
  std::shared_ptr<autoscalers::ProcessorInterface> hpaProc_;
  std::shared_ptr<custommetrics::Store> store_;
  std::shared_ptr<apiserver::Client> clientSet_;
  const PollerConfig poller_;
  std::function<bool()> isLeaderFunc_;
  CRDBackoff crdBackoff_;
  util::Mutex mu_;
  bool bpaEnabled_ GUARDED_BY(mu_) = false;
  std::thread loop_;
};

// Reads the two periods ("tickers must be strictly positive in the
// AutoscalersController [GC: %d s, Refresh: %d s]") and makes the
// processor and the store.
std::expected<std::shared_ptr<AutoscalersController>, util::Error> NewAutoscalersController(
    std::shared_ptr<apiserver::Client> client, std::shared_ptr<apiserver::EventRecorder> recorder,
    std::function<bool()> isLeader, std::shared_ptr<autoscalers::ZephrelClient> zephrelClient);

void startAutoscalersController(ControllerContext& ctx, ErrorQueue& errs);

// Adds "autoscalers" to the controller catalog.
void RegisterAutoscalersController();

}  // namespace kelvane::apiserver
