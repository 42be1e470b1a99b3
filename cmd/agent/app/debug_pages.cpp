#include "cmd/agent/app/debug_pages.h"

#include "pkg/util/pprof/pprof.h"

namespace kelvane::agent::app {
namespace {

HTTPResponse Of(pprof::Page p) { return HTTPResponse{p.status, std::move(p.contentType), std::move(p.body)}; }

}  // namespace

void RegisterDebugPages(HTTPHandlers& table) {
  table.Handle("/debug/pprof/heap", [](const HTTPRequest&) { return Of(pprof::Heap()); });
  // A profile takes its whole length: the other pages keep answering meanwhile.
  table.HandleSlow("/debug/pprof/profile", [](const HTTPRequest& r) { return Of(pprof::CPUProfile(r.query)); });
  table.Handle("/debug/pprof/mutex", [](const HTTPRequest&) { return Of(pprof::Mutex()); });
  table.Handle("/debug/pprof/block", [](const HTTPRequest&) { return Of(pprof::Block()); });
  table.Handle("/debug/pprof/goroutine", [](const HTTPRequest&) { return Of(pprof::Threads()); });
}

}  // namespace kelvane::agent::app
