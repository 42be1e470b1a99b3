/*
 * Holds a catalog of named controllers and runs the one that maps pods to services for each node.
 * Endpoints events just queue a key; one worker takes keys off the queue, reads the current object
 * from the lister and rewrites the service entries in the shared store, or removes them when the
 * object is gone. Node events skip the queue and change the store directly. The worker starts
 * after the three informers have synced and ends when the queue is shut down or the stop context
 * ends.
 */
#include "pkg/util/kubernetes/apiserver/controllers.h"

#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::apiserver {

// The map is built on first use and handed out by reference, so a later registration adds its
// entry to this same catalog. Walking it goes in name order.
std::map<controllerName, controllerFuncs>& ControllerCatalog() {
  static std::map<controllerName, controllerFuncs> catalog = [] {
    std::map<controllerName, controllerFuncs> c;
    c["metadata"] = {[] { return config::Global().GetBool("kubernetes_collect_metadata_tags"); },
                     &startMetadataController};
    c["services"] = {[] { return config::Global().GetBool("cluster_checks.enabled"); }, &registerServicesInformer};
    c["endpoints"] = {[] { return config::Global().GetBool("cluster_checks.enabled"); }, &registerEndpointsInformer};
    return c;
  }();
  return catalog;
}

// The namespaces informer gets no handler: it is kept so that Run can wait for its sync.
MetadataController::MetadataController(std::shared_ptr<SharedInformer> nodes,
                                       std::shared_ptr<SharedInformer> namespaces,
                                       std::shared_ptr<SharedInformer> endpoints, metaBundleStore& store)
    : nodes_(std::move(nodes)), namespaces_(std::move(namespaces)), endpoints_(std::move(endpoints)), store_(store) {
  nodes_->AddEventHandler({.onAdd = [this](const ObjectPtr& o) { addNode(o); },
                           .onDelete = [this](const Deleted& d) { deleteNode(d); }});
  endpoints_->AddEventHandler({.onAdd = [this](const ObjectPtr& o) { addEndpoints(o); },
                               .onUpdate = [this](const ObjectPtr&, const ObjectPtr& o) { updateEndpoints(o); },
                               .onDelete = [this](const Deleted& d) { deleteEndpoints(d); }});
}

MetadataController::~MetadataController() { queue_.ShutDown(); }

namespace {
bool IsKind(const ObjectPtr& o, const char* kind) {
  if (!o || !o->is_object()) return false;
  auto k = o->find("kind");
  // Informer lists carry the kind on the list only: an object without one
  // comes from the informer of that kind.
  return k == o->end() || (k->is_string() && k->get<std::string>() == kind);
}
}  // namespace

void MetadataController::addNode(const ObjectPtr& o) {
  if (!IsKind(o, "Node")) return;
  std::string name = NameOf(*o);
  store_.Update(name, [](metadataMapperBundle&) {});
  log::Debugf("Detected node %s", name);
}

// The tombstone flag just picks the log text: a node inside a tombstone is removed like one from a
// plain delete.
void MetadataController::deleteNode(const Deleted& d) {
  if (!IsKind(d.obj, "Node")) {
    log::Debugf(d.tombstone ? "Tombstone contained object that is not a node %#v" : "Couldn't get object from tombstone %#v",
                d.obj ? d.obj->dump() : std::string("null"));
    return;
  }
  std::string name = NameOf(*d.obj);
  store_.remove(name);
  log::Debugf("Forgot node %s", name);
}

void MetadataController::addEndpoints(const ObjectPtr& o) {
  if (!IsKind(o, "Endpoints")) return;
  log::Debugf("Adding endpoints %s/%s", NamespaceOf(*o), NameOf(*o));
  queue_.Add(MetaNamespaceKey(*o));
}

void MetadataController::updateEndpoints(const ObjectPtr& o) {
  if (!IsKind(o, "Endpoints")) return;
  log::Tracef("Updating endpoints %s/%s", NamespaceOf(*o), NameOf(*o));
  queue_.Add(MetaNamespaceKey(*o));
}

void MetadataController::deleteEndpoints(const Deleted& d) {
  if (!IsKind(d.obj, "Endpoints")) {
    log::Debugf(d.tombstone ? "Tombstone contained object that is not an endpoint %#v"
                            : "Couldn't get object from tombstone %#v",
                d.obj ? d.obj->dump() : std::string("null"));
    return;
  }
  log::Debugf("Deleting endpoints %s/%s", NamespaceOf(*d.obj), NameOf(*d.obj));
  // Nothing is removed here. syncEndpoints finds the object missing from the lister and takes that
  // as the sign to clean up; if it has been created again by then, it is mapped instead.
  queue_.Add(MetaNamespaceKey(*d.obj));
}

// Returns false when the queue gives no key, which ends the worker's inner loop. A failed sync is
// logged and still returns true, and the key is not queued again here.
bool MetadataController::processNextWorkItem() {
  auto key = queue_.Get();
  if (!key) return false;
  if (auto err = syncEndpoints(*key)) log::Debugf("Error syncing endpoints %v: %v", *key, err);
  queue_.Done(*key);
  return true;
}

// The key carries no object, so the sync works on what the lister holds now, not on the state at
// the time of the event. For "default/web" it looks up "web" in "default" and either maps it or,
// when not found, clears it.
util::Error MetadataController::syncEndpoints(const std::string& key) {
  auto parts = SplitMetaNamespaceKey(key);
  if (!parts) return parts.error();
  auto ep = endpoints_->GetLister().Get(parts->first, parts->second);
  if (!ep) {
    if (IsNotFound(ep.error())) {
      log::Tracef("Endpoints has been deleted %v. Attempting to cleanup metadata map", key);
      return deleteMappedEndpoints(parts->first, parts->second);
    }
    log::Debugf("Unable to retrieve endpoints %v from store: %v", key, ep.error());
    return ep.error();
  }
  return mapEndpoints(**ep);
}

// Groups the pods by node first, so that each node's bundle is updated once. With pods a and b on
// n1 and c on n2, podsByNode is {n1: [a, b], n2: [c]} and the store gets two updates.
util::Error MetadataController::mapEndpoints(const Object& ep) {
  const std::string svc = NameOf(ep), ns = NamespaceOf(ep);
  std::map<std::string, std::vector<std::string>> podsByNode;
  if (auto subsets = ep.find("subsets"); subsets != ep.end() && subsets->is_array()) {
    for (const auto& subset : *subsets) {
      auto addrs = subset.find("addresses");
      // Just `addresses` is read, so a subset that has nothing but `notReadyAddresses` adds no
      // pods.
      if (addrs == subset.end() || !addrs->is_array()) continue;
      for (const auto& a : *addrs) {
        auto ref = a.find("targetRef");
        if (ref == a.end() || !ref->is_object()) {
          log::Tracef("No TargetRef for endpoints %s/%s, skipping", ns, svc);
          continue;
        }
        if (ref->value("kind", "") != "Pod") continue;
        std::string podName = ref->value("name", ""), podNs = ref->value("namespace", "");
        if (podName.empty() || podNs.empty()) {
          log::Tracef("Incomplete reference for object %s on service %s/%s, skipping", ref->value("uid", ""), ns, svc);
          continue;
        }
        auto node = a.find("nodeName");
        // Bundles are kept by node name, so an address without one has no place to go and is
        // passed over.
        if (node == a.end() || !node->is_string()) continue;
        podsByNode[node->get<std::string>()].push_back(podName);
      }
    }
  }
  for (const auto& [node, pods] : podsByNode) {
    store_.Update(node, [&](metadataMapperBundle& b) {
      // The service's old entries go before the current pods are set; otherwise a pod on this node
      // that left the service would stay mapped to it.
      b.Services.Delete(ns, {svc});
      for (const auto& p : pods) b.Services.Set(ns, p, {svc});
    });
  }
  return {};
}

// The Endpoints object is gone, and with it the list of nodes its pods ran on, so the nodes in the
// lister are gone through one by one.
util::Error MetadataController::deleteMappedEndpoints(const std::string& ns, const std::string& svc) {
  for (const auto& n : nodes_->GetLister().List()) {
    std::string node = NameOf(*n);
    // A node without a bundle has nothing to clear, and Update is not called for it.
    if (!store_.get(node).second) continue;
    store_.Update(node, [&](metadataMapperBundle& b) { b.Services.Delete(ns, {svc}); });
  }
  return {};
}

void MetadataController::Run(const util::Context& stop) {
  log::Info("Starting metadata controller");
  // Looks again after at most 50 ms and sooner when the stop ends. A stop during this wait returns
  // before a worker exists, so there is nothing to join.
  while (!(nodes_->HasSynced() && namespaces_->HasSynced() && endpoints_->HasSynced())) {
    if (stop.Err()) {
      log::Info("Stopping metadata controller");
      queue_.ShutDown();
      return;
    }
    (void)stop.Done().RecvFor(std::chrono::milliseconds(50));
  }
  std::thread worker = util::StartThread("metadata-ctrl", [this, stop] {
    while (!stop.Err()) {
      while (processNextWorkItem()) {
      }
      // After a shutdown no more keys will come, so the worker leaves at once and does not wait
      // out the second below.
      if (queue_.ShuttingDown()) return;
      (void)stop.Done().RecvFor(std::chrono::seconds(1));
    }
  });
  (void)stop.Done().Recv();
  log::Info("Stopping metadata controller");
  // The shutdown has to come before the join: a worker waiting in Get for a key would otherwise
  // keep join from returning.
  queue_.ShutDown();
  worker.join();
}

// The thread's closure holds the shared_ptr, so the controller lives at least as long as Run. The
// informers are asked for on the caller's thread, ahead of the factory's start.
void startMetadataController(ControllerContext& ctx, ErrorQueue&) {
  auto c = std::make_shared<MetadataController>(ctx.InformerFactory->InformerFor(kNodes),
                                                ctx.InformerFactory->InformerFor(kNamespaces),
                                                ctx.InformerFactory->InformerFor(kEndpoints));
  // Runs until StopCh; its task is let go of, as a catalog runner's tasks are.
  std::thread t = util::StartThread("metadata-ctrl", [c, stop = ctx.StopCh] { c->Run(stop); });
  util::LetGo(t);
}

// `informers` is optional; when it is null nothing is registered and the factory is not asked for
// the informer either.
void registerServicesInformer(ControllerContext& ctx, ErrorQueue&) {
  if (ctx.informers) (*ctx.informers)["services"] = ctx.InformerFactory->InformerFor(kServices);
}

void registerEndpointsInformer(ControllerContext& ctx, ErrorQueue&) {
  if (ctx.informers) (*ctx.informers)["endpoints"] = ctx.InformerFactory->InformerFor(kEndpoints);
}

}  // namespace kelvane::apiserver
