// The API server watch path: Event watch lines (about 800 bytes each, as
// the API server streams them) split, decoded and applied to an
// informer's store, in events per second.
//
// KELVANE_BENCH_EVENTLINES=<file> writes the lines used here to that file
// (bench/apiserver_watch_peer.sh hands them to its peer).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/kubernetes/apiserver/informer.h"
#include "pkg/util/strfmt.h"

namespace kelvane {
namespace {

std::string EventLine(int i) {
  nlohmann::json ev = {
      {"type", i % 5 == 0 ? "ADDED" : "MODIFIED"},
      {"object",
       {{"kind", "Event"},
        {"apiVersion", "v1"},
        {"metadata",
         {{"name", util::Sprintf("web-5d6f7-x2k9p.17a3c%05d", i % 2000)},
          {"namespace", "shop"},
          {"uid", util::Sprintf("5a3b1c2d-0000-4000-8000-%012d", i % 2000)},
          {"resourceVersion", std::to_string(100000 + i)},
          {"creationTimestamp", "2026-12-19T10:00:00Z"},
          {"managedFields",
           {{{"manager", "kubelet"}, {"operation", "Update"}, {"apiVersion", "v1"}, {"time", "2026-12-19T10:00:00Z"}}}}}},
        {"involvedObject",
         {{"kind", "Pod"},
          {"namespace", "shop"},
          {"name", "web-5d6f7-x2k9p"},
          {"uid", "0b7c9f4e-8a1d-4c3e-9f2b-6d5e4c3b2a19"},
          {"apiVersion", "v1"},
          {"resourceVersion", "98765"},
          {"fieldPath", "spec.containers{web}"}}},
        {"reason", "Pulled"},
        {"message", "Successfully pulled image \"registry.local/team/web:1.2\" in 1.204s (1.204s including waiting)"},
        {"source", {{"component", "kubelet"}, {"host", "node-a"}}},
        {"firstTimestamp", "2026-12-19T10:00:00Z"},
        {"lastTimestamp", "2026-12-19T10:00:05Z"},
        {"count", 1 + i % 7},
        {"type", "Normal"},
        {"eventTime", nullptr},
        {"reportingComponent", "kubelet"},
        {"reportingInstance", "node-a"}}}};
  return ev.dump() + "\n";
}

std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += EventLine(i);
  return out;
}

void BM_APIServer_WatchDecode(benchmark::State& state) {
  const int n = 2000;
  const std::string stream = Lines(n);
  if (const char* dump = std::getenv("KELVANE_BENCH_EVENTLINES")) std::ofstream(dump) << stream;
  apiserver::SharedInformer informer(nullptr, apiserver::kEvents, {});
  int64_t events = 0;
  for (auto _ : state) {
    apiserver::WatchDecoder d;
    // As the transport hands the body over: pieces of 16 KiB.
    for (size_t off = 0; off < stream.size(); off += 16384) {
      d.Feed(std::string_view(stream).substr(off, 16384), [&](apiserver::WatchEvent&& ev) {
        informer.Apply(std::move(ev));
        ++events;
        return true;
      });
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["bytes_per_event"] = static_cast<double>(stream.size()) / n;
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_APIServer_WatchDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane
