// Informers over the REST client: a local cache of one kind of object,
// filled by a list and kept current by a watch from the list's resource
// version, listed again when the server no longer keeps that version
// (410, "Expired"), with a periodic resync and handlers for additions,
// updates and deletions (a deletion the informer only inferred from a new
// list comes as a tombstone with the last state it knew).
//
//   apiserver::SharedInformerFactory factory(client, std::chrono::minutes(5));
//   auto nodes = factory.InformerFor(apiserver::kNodes);
//   nodes->AddEventHandler({.onAdd = [](const ObjectPtr& n) { ... }});
//   factory.Start(stop);                      // two threads per informer
//   factory.WaitForCacheSync(ctx);
//   auto node = nodes->GetLister().Get("", "node-1");
//   ...
//   factory.Shutdown();                       // stops and joins them
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::apiserver {

using ObjectPtr = std::shared_ptr<const Object>;

// "namespace/name", or the name alone for a cluster-wide object.
std::string MetaNamespaceKey(const Object& o);
// The two parts of such a key; "unexpected key format: %q" for more.
std::expected<std::pair<std::string, std::string>, util::Error> SplitMetaNamespaceKey(std::string_view key);

// What a delete handler gets: the object as last known; `tombstone` when
// the deletion was inferred from a new list rather than watched.
struct Deleted {
  ObjectPtr obj;
  bool tombstone = false;
  std::string key;
};

struct EventHandler {
  std::function<void(const ObjectPtr&)> onAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> onUpdate;
  std::function<void(const Deleted&)> onDelete;
};

// Objects by key; safe for concurrent use.
class Store {
 public:
  ObjectPtr Get(const std::string& key) const;
  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Len() const;
  // Returns the previous object under the key, if any.
  ObjectPtr Put(const std::string& key, ObjectPtr obj);
  ObjectPtr Remove(const std::string& key);
  // A new list of every object, put in as it comes, page by page:
  // BeginList, PutListed for each listed object (what the key held before
  // is returned, null for a new key), then EndList, which removes the
  // objects the list did not hold and returns them. Until EndList the
  // store holds the objects listed so far beside the old ones not listed
  // yet: a list made again (after a watch expired) never holds the old
  // objects and the whole new list side by side. A list that fails before
  // its end leaves what it put and removes nothing.
  void BeginList();
  ObjectPtr PutListed(const std::string& key, ObjectPtr obj);
  std::vector<std::pair<std::string, ObjectPtr>> EndList();

 private:
  struct Item {
    ObjectPtr obj;
    uint64_t list = 0;  // the list that last put it (the current one for a watched change)
  };
  mutable util::SharedMutex mu_;
  std::unordered_map<std::string, Item> items_ GUARDED_BY(mu_);
  uint64_t list_ GUARDED_BY(mu_) = 0;
};

// Reads of an informer's store.
class Lister {
 public:
  Lister(std::shared_ptr<const Store> store, Resource r) : store_(std::move(store)), r_(std::move(r)) {}
  // The object, or the "NotFound" status error "%s %q not found".
  std::expected<ObjectPtr, util::Error> Get(std::string_view ns, std::string_view name) const;
  std::vector<ObjectPtr> List() const;
  std::vector<ObjectPtr> ListNamespace(std::string_view ns) const;

 private:
  std::shared_ptr<const Store> store_;
  Resource r_;
};

struct InformerOptions {
  std::string ns;  // empty: all namespaces
  // Applied to every list and watch.
  std::function<void(ListOptions&)> tweak;
  util::Duration resync{};  // 0: none
  int64_t pageSize = 500;
  util::Duration retryDelay = std::chrono::seconds(1);  // first delay after a failure, doubled to 30 s
};

class SharedInformer {
 public:
  SharedInformer(std::shared_ptr<Client> client, Resource r, InformerOptions opts);
  ~SharedInformer();
  SharedInformer(const SharedInformer&) = delete;
  SharedInformer& operator=(const SharedInformer&) = delete;

  // A handler added after the first list gets the objects already held as
  // additions.
  void AddEventHandler(EventHandler h);
  // Starts the list-and-watch and the delivery threads, once; they end
  // when `stop` ends or at Stop.
  void Start(const util::Context& stop);
  void Stop();
  bool HasSynced() const;
  Lister GetLister() const { return Lister(store_, r_); }
  const Resource& resource() const { return r_; }
  // Full lists made so far.
  uint64_t Lists() const;
  std::string LastSyncResourceVersion() const;

  // Applies one watch event as the watch does (exposed for the benchmark).
  // False for an "ERROR" event.
  bool Apply(WatchEvent&& ev);

 private:
  struct Note {
    enum Kind { Add, Update, Delete } kind;
    ObjectPtr oldObj, obj;
    bool tombstone = false;
    std::string key;
    int only = -1;  // index of the one handler it is for, or every handler
  };
  void Reflect(util::Context ctx);
  void Process(util::Context ctx);
  util::Error ListAndReplace(const util::Context& ctx);
  void Enqueue(Note n);
  // Reads nothing of the informer: a handler may free it.
  static void Deliver(const Note& n, const std::vector<EventHandler>& handlers);
  ListOptions Options() const;

  std::shared_ptr<Client> client_;
  const Resource r_;
  const InformerOptions opts_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::vector<EventHandler> handlers_ GUARDED_BY(mu_);
  std::deque<Note> notes_ GUARDED_BY(mu_);
  bool synced_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t lists_ GUARDED_BY(mu_) = 0;
  std::string rv_ GUARDED_BY(mu_);
  util::CancelFunc cancel_ GUARDED_BY(mu_);
  std::thread reflector_;
  std::thread processor_;
  std::mutex joinMu_;
};

// Informers shared by resource, with a default resync period and
// options applied to each.
class SharedInformerFactory {
 public:
  SharedInformerFactory(std::shared_ptr<Client> client, util::Duration resync, InformerOptions base = {});
  ~SharedInformerFactory();
  // The informer of `r`, made on first ask (it runs from the next Start).
  std::shared_ptr<SharedInformer> InformerFor(const Resource& r);
  // Starts every informer not yet started.
  void Start(const util::Context& stop);
  // True when every started informer has synced before `ctx` ends.
  bool WaitForCacheSync(const util::Context& ctx);
  void Shutdown();
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  util::Duration resync_;
  InformerOptions base_;
  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<SharedInformer>> informers_ GUARDED_BY(mu_);
};

}  // namespace kelvane::apiserver
