#include "cmd/agent/app/debug_pages.h"

#include "pkg/util/pprof/pprof.h"

namespace kelvane::agent::app {
namespace {

httpserver::Response Of(pprof::Page p) {
  return httpserver::Response{p.status, std::move(p.contentType), std::move(p.body)};
}

}  // namespace

void RegisterDebugPages(httpserver::Handlers& table) {
  table.Handle("/debug/pprof/heap", [](const httpserver::Request&) { return Of(pprof::Heap()); });
  // A profile takes its whole length: the other pages keep answering meanwhile.
  table.HandleSlow("/debug/pprof/profile", [](const httpserver::Request& r) { return Of(pprof::CPUProfile(r.query)); });
  table.Handle("/debug/pprof/mutex", [](const httpserver::Request&) { return Of(pprof::Mutex()); });
  table.Handle("/debug/pprof/block", [](const httpserver::Request&) { return Of(pprof::Block()); });
  // The stack page takes a few milliseconds, a second at most when a thread
  // is slow to answer, and the symbols, and waits for its dump at most
  // pprof::kStackPageWait: it is not queued behind a profile on the slow
  // thread (the flare asks for it within 4 seconds).
  table.Handle("/debug/pprof/goroutine", [](const httpserver::Request& r) { return Of(pprof::Goroutine(r.query)); });
}

}  // namespace kelvane::agent::app
