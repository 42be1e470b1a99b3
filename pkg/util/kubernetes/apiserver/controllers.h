// The controller catalog: controllers over the shared informers, for a
// process that runs them (`agent` fills the catalog and never runs it).
// "metadata" keeps each node's service mapping current from the watch of
// Endpoints and nodes; "services" and "endpoints" register their
// informers for the cluster checks.
//
//   ControllerContext ctx{.InformerFactory = factory, .StopCh = stop};
//   for (auto& [name, f] : ControllerCatalog()) if (f.enabled()) f.start(ctx, errs);
//   factory->Start(stop);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/kubernetes/apiserver/informer.h"
#include "pkg/util/kubernetes/apiserver/recorder.h"
#include "pkg/util/kubernetes/apiserver/servicemapper.h"
#include "pkg/util/kubernetes/apiserver/workqueue.h"

namespace kelvane::apiserver {

struct ControllerContext {
  std::map<std::string, std::shared_ptr<SharedInformer>>* informers = nullptr;
  std::shared_ptr<SharedInformerFactory> InformerFactory;
  // The BrimlinePodAutoscaler resource's client and informers (none when
  // that resource is not watched), and the same for ZephrelMetric.
  std::shared_ptr<apiserver::Client> BPAClient;
  std::shared_ptr<SharedInformerFactory> BPAInformerFactory;
  std::shared_ptr<apiserver::Client> ZRClient;
  std::shared_ptr<SharedInformerFactory> ZRInformerFactory;
  std::shared_ptr<apiserver::Client> Client;
  std::function<bool()> IsLeaderFunc;
  std::shared_ptr<apiserver::EventRecorder> EventRecorder;
  util::Context StopCh;
};

using ErrorQueue = util::Chan<util::Error>;
using startFunc = std::function<void(ControllerContext&, ErrorQueue&)>;
struct controllerFuncs {
  std::function<bool()> enabled;
  startFunc start;
};
using controllerName = std::string;
std::map<controllerName, controllerFuncs>& ControllerCatalog();

class MetadataController {
 public:
  MetadataController(std::shared_ptr<SharedInformer> nodes, std::shared_ptr<SharedInformer> namespaces,
                     std::shared_ptr<SharedInformer> endpoints, metaBundleStore& store = MetaBundleStore());
  ~MetadataController();
  // Until `stop` ends; starts one worker once the informers synced.
  void Run(const util::Context& stop);

  // The handlers and the worker's steps (exposed for the tests).
  void addNode(const ObjectPtr& o);
  void deleteNode(const Deleted& d);
  void addEndpoints(const ObjectPtr& o);
  void updateEndpoints(const ObjectPtr& o);
  void deleteEndpoints(const Deleted& d);
  util::Error syncEndpoints(const std::string& key);
  util::Error mapEndpoints(const Object& ep);
  util::Error deleteMappedEndpoints(const std::string& ns, const std::string& svc);
  WorkQueue& queue() { return queue_; }

 private:
  bool processNextWorkItem();
  std::shared_ptr<SharedInformer> nodes_, namespaces_, endpoints_;
  metaBundleStore& store_;
  WorkQueue queue_{"endpoints"};
};

// The catalog's start operations.
void startMetadataController(ControllerContext& ctx, ErrorQueue& errs);
void registerServicesInformer(ControllerContext& ctx, ErrorQueue& errs);
void registerEndpointsInformer(ControllerContext& ctx, ErrorQueue& errs);

}  // namespace kelvane::apiserver
