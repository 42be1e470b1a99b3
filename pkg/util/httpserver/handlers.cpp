/*
 * Keeps the path table and the fallback handler under one mutex; registering a path again replaces
 * its handler and slow mark together.
 */
#include "pkg/util/httpserver/httpserver.h"

namespace kelvane::httpserver {

void Handlers::Handle(std::string path, Handler h) {
  util::MutexLock lock(mu_);
  handlers_[std::move(path)] = Entry{std::move(h), false};
}

void Handlers::HandleOther(Handler h) {
  util::MutexLock lock(mu_);
  other_ = std::move(h);
}

void Handlers::HandleSlow(std::string path, Handler h) {
  util::MutexLock lock(mu_);
  handlers_[std::move(path)] = Entry{std::move(h), true};
}

bool Handlers::IsSlow(std::string_view path) const {
  util::MutexLock lock(mu_);
  auto it = handlers_.find(path);
  // A path left to other_ has no entry, so it counts as not slow.
  return it != handlers_.end() && it->second.slow;
}

Response Handlers::Serve(const Request& req) const {
  // Copied under the lock and called after it, so a long-running handler holds up no registration
  // or lookup.
  Handler h;
  {
    util::MutexLock lock(mu_);
    auto it = handlers_.find(req.path);
    h = it != handlers_.end() ? it->second.handler : other_;
  }
  // An empty handler registered for a path also ends here, not at other_.
  if (!h) return Response{404, "text/plain; charset=utf-8", "404 page not found\n"};
  return h(req);
}

Handlers& DefaultHandlers() {
  static Handlers* table = new Handlers;  // never destroyed: pages may be served until the process ends
  return *table;
}

}  // namespace kelvane::httpserver
