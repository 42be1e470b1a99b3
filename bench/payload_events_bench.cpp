// Event and service-check payload writers: items per second streamed as
// JSON into compressed bodies, as the serializer sends them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/metrics/event_payload.h"
#include "pkg/metrics/service_check_payload.h"
#include "pkg/serializer/stream/stream.h"

namespace {

using namespace kelvane;  // NOLINT

// Fills a list of 10,000 synthetic events or service checks once, then streams that same list
// through a JSON payload builder into compressed bodies on each pass. The list and its marshaler
// are made before the timing loop, so the item rate covers Build and the summing of body sizes.
// The byte total divided by passes times items gives the output size per item.
constexpr int kItems = 10000;

metrics::Events BenchEvents() {
  metrics::Events out;
  out.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    metrics::Event e;
    e.Title = "Deployment " + std::to_string(i % 300) + " rolled out";
    // The quotes must be escaped in a JSON string, so every event has some escaping to do.
    e.Text = "Scaled up replica set web-" + std::to_string(i) + " to 3 \"ready\"";
    e.Ts = 1700000000 + i;
    // Events 0, 4, 8 and so on carry an empty priority, the rest "normal".
    e.Priority = i % 4 ? metrics::EventPriority("normal") : metrics::EventPriority("");
    e.Host = "web-01.example.internal";
    // Values wrap at 97: event 13 gets value91 to value95, event 14 gets value1 to value5 (98 to
    // 102 modulo 97).
    for (int t = 0; t < 5; ++t) e.Tags.push_back("tag" + std::to_string(t) + ":value" + std::to_string((i * 7 + t) % 97));
    e.AlertType = metrics::EventAlertType("info");
    if (i % 2) e.AggregationKey = "deploy-" + std::to_string(i % 300);
    e.SourceTypeName = i % 3 ? "kubernetes" : "docker";
    out.push_back(std::move(e));
  }
  return out;
}

metrics::ServiceChecks BenchServiceChecks() {
  metrics::ServiceChecks out;
  out.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    metrics::ServiceCheck sc;
    sc.CheckName = "http.can_connect";
    sc.Host = "web-01.example.internal";
    sc.Ts = 1700000000 + i;
    // Cycles through the status values 0 to 3.
    sc.Status = static_cast<metrics::ServiceCheckStatus>(i % 4);
    if (i % 5 == 0) sc.Message = "connection refused to 10.0.0." + std::to_string(i % 250);
    // Every tenth check stays without tags; those same checks do have a message, since 10 is a
    // multiple of 5.
    if (i % 10) {
      for (int t = 0; t < 4; ++t) sc.Tags.push_back("url:http://svc-" + std::to_string((i + t) % 50) + "/health");
    }
    out.push_back(std::move(sc));
  }
  return out;
}

void BM_Payload_EventsJSON(benchmark::State& state) {
  metrics::EventsMarshaler events(BenchEvents());
  auto single = events.CreateSingleMarshaler();
  auto builder = stream::NewJSONPayloadBuilder(true);
  size_t bytes = 0;
  for (auto _ : state) {
    auto bodies = builder->Build(*single);
    if (!bodies) state.SkipWithError("build failed");
    for (const auto& b : *bodies) bytes += b->size();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["bytes_out_per_event"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kItems);
}
BENCHMARK(BM_Payload_EventsJSON)->Unit(benchmark::kMillisecond);

void BM_Payload_ServiceChecksJSON(benchmark::State& state) {
  auto checks = metrics::NewServiceChecksMarshaler(BenchServiceChecks());
  auto builder = stream::NewJSONPayloadBuilder(true);
  size_t bytes = 0;
  for (auto _ : state) {
    auto bodies = builder->Build(*checks);
    if (!bodies) state.SkipWithError("build failed");
    for (const auto& b : *bodies) bytes += b->size();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["bytes_out_per_check"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kItems);
}
BENCHMARK(BM_Payload_ServiceChecksJSON)->Unit(benchmark::kMillisecond);

}  // namespace
