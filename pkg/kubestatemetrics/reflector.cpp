/*
 * Keeps a store in step with the objects of one kind on the API server. A thread lists everything
 * into the store, then watches from the version of that list and passes each change on. The
 * version moves along with the events, so a watch that ends without an error is resumed without a
 * new list, while one that ends with an error leads back to a full list.
 */
#include "pkg/kubestatemetrics/reflector.h"

#include <random>

#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::kubestatemetrics {

Reflector::Reflector(ListWatch lw, ReflectorStore* store, util::Duration resync)
    : lw_(std::move(lw)), store_(store), resync_(resync) {}

Reflector::~Reflector() { Stop(); }

void Reflector::Start(const util::Context& parent) {
  // A thread whose Run has returned stays joinable, so another Start takes effect only after Stop.
  if (thread_.joinable()) return;
  auto [ctx, cancel] = util::WithCancel(parent);
  cancel_ = cancel;
  thread_ = util::StartThread("ksm-reflector", [this, ctx = ctx] { Run(ctx); });
}

void Reflector::Stop() {
  // Cancel comes first: Run returns only once its context is done, so a join before that would
  // block.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::string, util::Error> Reflector::ListAndReplace(const util::Context& ctx) {
  std::string rv;
  apiserver::ListOptions o;
  o.limit = 500;
  // Page by page into the store: a page is let go of before the next comes.
  store_->BeginList();
  do {
    auto page = lw_.client->List(lw_.resource, lw_.ns, o, ctx);
    // A failed page returns before EndList, so the store is never told that a partial list is
    // whole. The next try starts over with BeginList.
    if (!page) return std::unexpected(page.error());
    rv = page->resourceVersion;
    o.continueToken = page->continueToken;
    store_->ListedPage(std::move(page->items));
  } while (!o.continueToken.empty());
  lists_++;
  if (auto err = store_->EndList(rv)) {
    log::Warnf("%s: some objects could not be stored: %v", lw_.resource.resource, err);
  }
  return rv;
}

void Reflector::Run(util::Context ctx) {
  util::Duration delay = std::chrono::seconds(1);
  auto backoff = [&] {
    (void)ctx.Done().RecvFor(delay);
    // Failures in a row wait 1, 2, 4, 8, 16 and then 30 seconds.
    delay = std::min<util::Duration>(delay * 2, std::chrono::seconds(30));
  };
  std::string rv;
  bool needList = true;
  auto lastResync = std::chrono::steady_clock::now();
  std::mt19937_64 rng(std::random_device{}());
  while (!ctx.Err()) {
    if (needList) {
      auto listed = ListAndReplace(ctx);
      if (!listed) {
        if (ctx.Err()) break;
        log::Warnf("failed to list %s: %v", lw_.resource.resource, listed.error());
        backoff();
        continue;
      }
      rv = *listed;
      needList = false;
      delay = std::chrono::seconds(1);
    }
    apiserver::ListOptions o;
    o.resourceVersion = rv;
    o.allowWatchBookmarks = true;
    // 300 to 599 seconds, so that watches begun together tend not to end together.
    o.timeoutSeconds = 300 + static_cast<int64_t>(rng() % 300);
    util::Error statusErr;
    auto err = lw_.client->Watch(lw_.resource, lw_.ns, o, ctx, [&](apiserver::WatchEvent&& ev) {
      if (ev.type == "ERROR") {
        const apiserver::Object& st = *ev.object;
        const int code = st.is_object() ? st.value("code", 0) : 0;
        std::string reason = st.is_object() ? st.value("reason", "") : "";
        std::string msg = st.is_object() ? st.value("message", "") : "";
        statusErr =
            util::Error::Make<apiserver::StatusError>(code, reason.empty() && code == 410 ? "Expired" : reason, msg);
        return false;
      }
      if (!ev.object) return true;
      const std::string objRV = apiserver::ResourceVersionOf(*ev.object);
      util::Error e;
      if (ev.type == "ADDED") {
        e = store_->Add(*ev.object);
      } else if (ev.type == "MODIFIED") {
        e = store_->Update(*ev.object);
      } else if (ev.type == "DELETED") {
        e = store_->Delete(*ev.object);
      }
      if (e) log::Warnf("%s: %v", lw_.resource.resource, e);
      // Moves on for bookmarks too, which reach none of the store calls, and after a store error,
      // so a resumed watch does not start before this event.
      if (!objRV.empty()) rv = objRV;
      if (resync_ > util::Duration::zero() && std::chrono::steady_clock::now() - lastResync >= resync_) {
        lastResync = std::chrono::steady_clock::now();
        (void)store_->Resync();  // nothing to do for a metrics store
      }
      return true;
    });
    if (ctx.Err()) break;
    // An ERROR event comes inside the stream, so its status counts when Watch itself reports
    // nothing.
    if (!err) err = statusErr;
    if (err) {
      if (apiserver::IsExpired(err)) {
        log::Debugf("watch of %s: %v; listing again", lw_.resource.resource, err);
        // The version is of no more use, so the list is made at once; other errors wait first.
        needList = true;
        continue;
      }
      log::Debugf("watch of %s ended: %v", lw_.resource.resource, err);
      needList = true;
      backoff();
      continue;
    }
  }
}

}  // namespace kelvane::kubestatemetrics
