#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/parser.h"

namespace {

using namespace kelvane;
using namespace kelvane::zepstatsd;

enum class Kind { Metric, MetricMultiValue, Set, Event, ServiceCheck };

std::string Tags10(int i) {
  std::string t = "#env:production,service:web-frontend,version:1.2." + std::to_string(i % 7);
  for (int k = 0; k < 7; k++) t += ",tag" + std::to_string(k) + ":value-" + std::to_string((i + k) % 13);
  return t;
}

// 1,000 distinct messages of one kind with 10 tags each, as a heavy sender
// produces them.
std::vector<std::string> Messages(Kind kind) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; i++) {
    const std::string name = "app.requests.metric_" + std::to_string(i);
    switch (kind) {
      case Kind::Metric:
        out.push_back(name + ":" + std::to_string(i % 100) + ".5|c|@0.5|" + Tags10(i));
        break;
      case Kind::MetricMultiValue:
        out.push_back(name + ":1.5:2.5:3.5:4.5:5.5|ms|" + Tags10(i));
        break;
      case Kind::Set:
        out.push_back(name + ":user-" + std::to_string(i % 50) + "|s|" + Tags10(i));
        break;
      case Kind::Event: {
        const std::string title = "deployment " + std::to_string(i);
        const std::string text = "release rolled out\\nto all nodes";
        out.push_back("_e{" + std::to_string(title.size()) + "," + std::to_string(text.size()) + "}:" + title + "|" +
                      text + "|d:1700000000|h:deploy-host|p:low|t:success|" + Tags10(i));
        break;
      }
      case Kind::ServiceCheck:
        out.push_back("_sc|" + name + "|" + std::to_string(i % 4) + "|d:1700000000|h:db-host|m:slow answer|" +
                      Tags10(i));
        break;
    }
  }
  return out;
}

// The parser alone, one message per iteration, into reused records.
void BM_Statsd_Parse(benchmark::State& state, Kind kind) {
  bench::QuietLogger();
  const std::vector<std::string> msgs = Messages(kind);
  float64ListPool pool(false);
  parser p(pool, 4096, false);
  parsedMetricSample sample;
  parsedEvent event;
  parsedServiceCheck check;
  auto one = [&](const std::string& m) {
    util::Error err;
    switch (kind) {
      case Kind::Metric:
      case Kind::MetricMultiValue:
      case Kind::Set:
        err = p.parseMetricSample(m, sample);
        if (!sample.values.empty()) pool.put(std::move(sample.values));
        break;
      case Kind::Event:
        err = p.parseEvent(m, event);
        break;
      case Kind::ServiceCheck:
        err = p.parseServiceCheck(m, check);
        break;
    }
    return err;
  };
  for (const auto& m : msgs) {
    if (auto err = one(m)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  size_t i = 0;
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(one(msgs[i]));
    if (++i == msgs.size()) i = 0;
  }
  const long allocations = bench::ThreadMallocs() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  bench::ReportAllocs(state, "allocs_per_msg", allocations, static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Statsd_Parse, metric, Kind::Metric);
BENCHMARK_CAPTURE(BM_Statsd_Parse, metric_multi_value, Kind::MetricMultiValue);
BENCHMARK_CAPTURE(BM_Statsd_Parse, set, Kind::Set);
BENCHMARK_CAPTURE(BM_Statsd_Parse, event, Kind::Event);
BENCHMARK_CAPTURE(BM_Statsd_Parse, service_check, Kind::ServiceCheck);

// What a worker does per message: parse and enrich (namespace, host,
// extra tags, special tags) into its reused sample list or records.
void BM_Statsd_ParseEnrich(benchmark::State& state, Kind kind) {
  bench::QuietLogger();
  const std::vector<std::string> msgs = Messages(kind);
  float64ListPool pool(false);
  parser p(pool, 4096, false);
  EnrichSettings settings;
  settings.metricPrefix = "ns.";
  settings.metricPrefixBlacklist = {"zephrel.agent", "jvm", "kafka"};
  settings.defaultHostname = "bench-host.example.internal";
  settings.SetExtraTags({"region:eu-west-1"});
  OriginTelemetryCache origins;
  SampleList samples;
  metrics::Event event;
  metrics::ServiceCheck check;
  auto one = [&](const std::string& m) {
    switch (kind) {
      case Kind::Metric:
      case Kind::MetricMultiValue:
      case Kind::Set:
        samples.clear();
        return parseMetricMessage(settings, origins, samples, p, m, "", false);
      case Kind::Event:
        return parseEventMessage(settings, p, m, "", event);
      case Kind::ServiceCheck:
        return parseServiceCheckMessage(settings, p, m, "", check);
    }
    return util::Error();
  };
  for (const auto& m : msgs) {
    if (auto err = one(m)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  size_t i = 0;
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(one(msgs[i]));
    if (++i == msgs.size()) i = 0;
  }
  const long allocations = bench::ThreadMallocs() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  bench::ReportAllocs(state, "allocs_per_msg", allocations, static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Statsd_ParseEnrich, metric, Kind::Metric);
BENCHMARK_CAPTURE(BM_Statsd_ParseEnrich, metric_multi_value, Kind::MetricMultiValue);
BENCHMARK_CAPTURE(BM_Statsd_ParseEnrich, event, Kind::Event);
BENCHMARK_CAPTURE(BM_Statsd_ParseEnrich, service_check, Kind::ServiceCheck);

// Handing a sample to a batch slot and taking the slot's old content
// back, as a worker does for every sample.
template <bool kFieldwise>
void BM_Statsd_SampleSwap(benchmark::State& state) {
  metrics::MetricSample a, b;
  for (auto* s : {&a, &b}) {
    s->Name = "ns.app.requests.metric_name";
    for (int k = 0; k < 10; k++) s->Tags.push_back("tag" + std::to_string(k) + ":value-long-enough");
    s->tagHashes.assign(10, 1);
    s->Host = "bench-host.example.internal";
  }
  for (auto _ : state) {
    if constexpr (kFieldwise) {
      swapSamples(a, b);
    } else {
      std::swap(a, b);
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK_TEMPLATE(BM_Statsd_SampleSwap, true);
BENCHMARK_TEMPLATE(BM_Statsd_SampleSwap, false);

}  // namespace
