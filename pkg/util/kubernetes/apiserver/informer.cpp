#include "pkg/util/kubernetes/apiserver/informer.h"

#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <random>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::apiserver {

std::string MetaNamespaceKey(const Object& o) {
  std::string ns = NamespaceOf(o);
  std::string name = NameOf(o);
  return ns.empty() ? name : ns + "/" + name;
}

std::expected<std::pair<std::string, std::string>, util::Error> SplitMetaNamespaceKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(key)};
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(util::Errorf("unexpected key format: %q", std::string(key)));
  }
  return std::pair<std::string, std::string>{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// ---- store --------------------------------------------------------------------------------

ObjectPtr Store::Get(const std::string& key) const {
  util::ReaderLock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second.obj;
}

std::vector<ObjectPtr> Store::List() const {
  util::ReaderLock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v.obj);
  return out;
}

std::vector<std::string> Store::ListKeys() const {
  util::ReaderLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

size_t Store::Len() const {
  util::ReaderLock lock(mu_);
  return items_.size();
}

ObjectPtr Store::Put(const std::string& key, ObjectPtr obj) {
  util::WriterLock lock(mu_);
  Item& slot = items_[key];
  slot.list = list_;
  return std::exchange(slot.obj, std::move(obj));
}

ObjectPtr Store::Remove(const std::string& key) {
  util::WriterLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second.obj);
  items_.erase(it);
  return old;
}

void Store::BeginList() {
  util::WriterLock lock(mu_);
  ++list_;
}

ObjectPtr Store::PutListed(const std::string& key, ObjectPtr obj) { return Put(key, std::move(obj)); }

std::vector<std::pair<std::string, ObjectPtr>> Store::EndList() {
  util::WriterLock lock(mu_);
  std::vector<std::pair<std::string, ObjectPtr>> gone;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.list != list_) {
      gone.emplace_back(it->first, std::move(it->second.obj));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::expected<ObjectPtr, util::Error> Lister::Get(std::string_view ns, std::string_view name) const {
  std::string key = ns.empty() ? std::string(name) : std::string(ns) + "/" + std::string(name);
  if (auto o = store_->Get(key)) return o;
  return std::unexpected(util::Error::Make<StatusError>(
      404, "NotFound", util::Sprintf("%s %q not found", r_.resource, std::string(name))));
}

std::vector<ObjectPtr> Lister::List() const { return store_->List(); }

std::vector<ObjectPtr> Lister::ListNamespace(std::string_view ns) const {
  std::vector<ObjectPtr> out;
  for (auto& o : store_->List()) {
    if (ns.empty() || NamespaceOf(*o) == ns) out.push_back(o);
  }
  return out;
}

// ---- informer ---------------------------------------------------------------------------

SharedInformer::SharedInformer(std::shared_ptr<Client> client, Resource r, InformerOptions opts)
    : client_(std::move(client)), r_(std::move(r)), opts_(std::move(opts)) {}

SharedInformer::~SharedInformer() { Stop(); }

void SharedInformer::AddEventHandler(EventHandler h) {
  util::MutexLock lock(mu_);
  if (synced_) {
    // The objects already held go to the new handler alone.
    int only = static_cast<int>(handlers_.size());
    for (auto& o : store_->List()) notes_.push_back(Note{Note::Add, nullptr, o, false, {}, only});
    cv_.NotifyAll();
  }
  handlers_.push_back(std::move(h));
}

bool SharedInformer::HasSynced() const {
  util::MutexLock lock(mu_);
  return synced_;
}

uint64_t SharedInformer::Lists() const {
  util::MutexLock lock(mu_);
  return lists_;
}

std::string SharedInformer::LastSyncResourceVersion() const {
  util::MutexLock lock(mu_);
  return rv_;
}

void SharedInformer::Start(const util::Context& stop) {
  util::Context ctx;
  {
    util::MutexLock lock(mu_);
    if (started_) return;
    started_ = true;
    auto [c, cancel] = util::WithCancel(stop);
    ctx = c;
    cancel_ = cancel;
  }
  std::lock_guard join(joinMu_);
  reflector_ = util::StartThread("kube-reflector", [this, ctx] { Reflect(ctx); });
  processor_ = util::StartThread("kube-informer", [this, ctx] { Process(ctx); });
}

void SharedInformer::Stop() {
  util::CancelFunc cancel;
  {
    util::MutexLock lock(mu_);
    cancel = cancel_;
    cv_.NotifyAll();
  }
  if (cancel) cancel();
  {
    util::MutexLock lock(mu_);
    cv_.NotifyAll();
  }
  std::lock_guard join(joinMu_);
  for (std::thread* t : {&reflector_, &processor_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      // A handler stopped the informer (or let go of its last reference):
      // the delivery thread cannot join itself; it ends as it returns, and
      // touches nothing of the informer once its context is cancelled.
      util::LetGo(*t);
    } else {
      t->join();
    }
  }
}

ListOptions SharedInformer::Options() const {
  ListOptions o;
  if (opts_.tweak) opts_.tweak(o);
  return o;
}

void SharedInformer::Enqueue(Note n) {
  util::MutexLock lock(mu_);
  if (handlers_.empty()) return;
  notes_.push_back(std::move(n));
  cv_.NotifyAll();
}

util::Error SharedInformer::ListAndReplace(const util::Context& ctx) {
  ListOptions o = Options();
  o.limit = opts_.pageSize;
  std::string rv;
  // Each page goes into the store as it comes; the objects that no page
  // held are removed once the list is whole.
  store_->BeginList();
  while (true) {
    auto page = client_->List(r_, opts_.ns, o, ctx);
    if (!page) return page.error();
    for (auto& it : page->items) {
      auto obj = std::make_shared<const Object>(std::move(it));
      const std::string key = MetaNamespaceKey(*obj);
      if (ObjectPtr old = store_->PutListed(key, obj)) {
        Enqueue(Note{Note::Update, std::move(old), std::move(obj), false, {}});
      } else {
        Enqueue(Note{Note::Add, nullptr, std::move(obj), false, {}});
      }
    }
    rv = page->resourceVersion;
    if (page->continueToken.empty()) break;
    o.continueToken = page->continueToken;
  }
  for (auto& [k, old] : store_->EndList()) Enqueue(Note{Note::Delete, nullptr, std::move(old), true, k});
  util::MutexLock lock(mu_);
  rv_ = rv;
  synced_ = true;
  ++lists_;
  return {};
}

bool SharedInformer::Apply(WatchEvent&& ev) {
  if (ev.type == "ERROR") return false;
  std::string rv = ResourceVersionOf(*ev.object);
  if (ev.type == "BOOKMARK") {
    util::MutexLock lock(mu_);
    if (!rv.empty()) rv_ = rv;
    return true;
  }
  ObjectPtr obj = std::move(ev.object);
  std::string key = MetaNamespaceKey(*obj);
  if (ev.type == "DELETED") {
    (void)store_->Remove(key);
    Enqueue(Note{Note::Delete, nullptr, obj, false, key});
  } else {
    ObjectPtr old = store_->Put(key, obj);
    if (old) {
      Enqueue(Note{Note::Update, old, obj, false, key});
    } else {
      Enqueue(Note{Note::Add, nullptr, obj, false, key});
    }
  }
  util::MutexLock lock(mu_);
  if (!rv.empty()) rv_ = rv;
  return true;
}

void SharedInformer::Reflect(util::Context ctx) {
  std::mt19937_64 rng(std::random_device{}());
  util::Duration delay = opts_.retryDelay;
  bool needList = true;
  auto backoff = [&] {
    (void)ctx.Done().RecvFor(delay);
    delay = std::min<util::Duration>(delay * 2, std::chrono::seconds(30));
  };
  while (!ctx.Err()) {
    if (needList) {
      if (auto err = ListAndReplace(ctx)) {
        if (ctx.Err()) break;
        log::Warnf("failed to list %s: %v", r_.resource, err);
        backoff();
        continue;
      }
      needList = false;
      delay = opts_.retryDelay;
    }
    ListOptions o = Options();
    o.resourceVersion = LastSyncResourceVersion();
    o.allowWatchBookmarks = true;
    o.timeoutSeconds = 300 + static_cast<int64_t>(rng() % 300);
    util::Error statusErr;
    auto err = client_->Watch(r_, opts_.ns, o, ctx, [&](WatchEvent&& ev) {
      if (ev.type == "ERROR") {
        const Object& st = *ev.object;
        int code = st.is_object() ? st.value("code", 0) : 0;
        std::string reason = st.is_object() ? st.value("reason", "") : "";
        std::string msg = st.is_object() ? st.value("message", "") : "";
        statusErr = util::Error::Make<StatusError>(code, reason.empty() && code == 410 ? "Expired" : reason, msg);
        return false;
      }
      Apply(std::move(ev));
      return true;
    });
    if (ctx.Err()) break;
    if (!err) err = statusErr;
    if (err) {
      if (IsExpired(err)) {
        log::Infof("watch of %s: %v; listing again", r_.resource, err);
        needList = true;
        continue;
      }
      log::Warnf("watch of %s ended: %v", r_.resource, err);
      backoff();
      continue;
    }
    delay = opts_.retryDelay;
  }
}

void SharedInformer::Deliver(const Note& n, const std::vector<EventHandler>& handlers) {
  for (const auto& h : handlers) {
    switch (n.kind) {
      case Note::Add:
        if (h.onAdd) h.onAdd(n.obj);
        break;
      case Note::Update:
        if (h.onUpdate) h.onUpdate(n.oldObj, n.obj);
        break;
      case Note::Delete:
        if (h.onDelete) h.onDelete(Deleted{n.obj, n.tombstone, n.key.empty() ? MetaNamespaceKey(*n.obj) : n.key});
        break;
    }
  }
}

void SharedInformer::Process(util::Context ctx) {
  auto nextResync = std::chrono::steady_clock::now() + opts_.resync;
  while (!ctx.Err()) {
    std::deque<Note> batch;
    std::vector<EventHandler> handlers;
    bool resync = false;
    {
      util::MutexLock lock(mu_);
      auto ready = [&]() REQUIRES(mu_) { return !notes_.empty() || ctx.Err(); };
      if (opts_.resync > util::Duration::zero()) {
        if (!cv_.WaitUntil(lock, nextResync, ready)) resync = synced_;
      } else {
        cv_.WaitFor(lock, std::chrono::milliseconds(200), ready);
      }
      batch.swap(notes_);
      handlers = handlers_;
    }
    if (ctx.Err()) break;
    for (const auto& n : batch) {
      // A handler may have stopped the informer, or freed it: past the
      // stop, nothing but this thread's own copies is read.
      if (ctx.Err()) return;
      if (n.only >= 0) {
        if (static_cast<size_t>(n.only) < handlers.size()) Deliver(n, {handlers[n.only]});
        continue;
      }
      Deliver(n, handlers);
    }
    if (resync && !ctx.Err()) {
      nextResync = std::chrono::steady_clock::now() + opts_.resync;
      for (auto& o : store_->List()) {
        if (ctx.Err()) return;
        Deliver(Note{Note::Update, o, o, false, {}}, handlers);
      }
    }
  }
}

// ---- factory ------------------------------------------------------------------------------

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<Client> client, util::Duration resync,
                                             InformerOptions base)
    : client_(std::move(client)), resync_(resync), base_(std::move(base)) {}

SharedInformerFactory::~SharedInformerFactory() { Shutdown(); }

std::shared_ptr<SharedInformer> SharedInformerFactory::InformerFor(const Resource& r) {
  util::MutexLock lock(mu_);
  std::string key = util::Sprintf("%s/%s/%s", r.group, r.version, r.resource);
  auto& slot = informers_[key];
  if (!slot) {
    InformerOptions o = base_;
    if (o.resync == util::Duration::zero()) o.resync = resync_;
    if (!r.namespaced) o.ns.clear();
    slot = std::make_shared<SharedInformer>(client_, r, o);
  }
  return slot;
}

void SharedInformerFactory::Start(const util::Context& stop) {
  std::vector<std::shared_ptr<SharedInformer>> all;
  {
    util::MutexLock lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) i->Start(stop);
}

bool SharedInformerFactory::WaitForCacheSync(const util::Context& ctx) {
  std::vector<std::shared_ptr<SharedInformer>> all;
  {
    util::MutexLock lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) {
    while (!i->HasSynced()) {
      if (ctx.Err()) return false;
      (void)ctx.Done().RecvFor(std::chrono::milliseconds(20));
    }
  }
  return true;
}

void SharedInformerFactory::Shutdown() {
  std::vector<std::shared_ptr<SharedInformer>> all;
  {
    util::MutexLock lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) i->Stop();
}

}  // namespace kelvane::apiserver
