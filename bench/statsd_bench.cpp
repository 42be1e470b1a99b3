#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench/bench_util.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/parser.h"
#include "pkg/zepstatsd/server_impl.h"

// In the package's namespace rather than with a using-directive: the
// benchmark files share translation units, and this package's `batcher`
// would clash with another package's namespace of that name.
namespace kelvane::zepstatsd {
namespace {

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

// A worker's whole path for datagrams of 20 tagged counters (1,000 names
// x 7 tag combinations, as bench/statsd_peers.sh sends them), parsed
// in lists of 80 datagrams on one thread into a running aggregator;
// items are metrics. The contexts are known after the first round.
void BM_Statsd_WorkerTagged20(benchmark::State& state) {
  bench::QuietLogger();
  auto cfg = config::NewConfig("kelvane", "KEL_BENCH_ZSD", std::nullopt);
  config::InitConfig(*cfg);
  const std::string sock =
      (std::filesystem::temp_directory_path() / ("kelvane-bench-" + std::to_string(::getpid()) + ".sock")).string();
  cfg->Set("zepstatsd_port", 0);
  cfg->Set("zepstatsd_socket", sock);
  aggregator::AggregatorOptions o;
  o.cfg = cfg.get();
  o.hostname = "bench";
  o.flushInterval = util::Duration::zero();
  auto agg = std::make_unique<aggregator::BufferedAggregatorImpl>(o);
  agg->Start();
  ServerOptions so;
  so.cfg = cfg.get();
  so.hostname = "bench";
  auto server = NewServerImpl(agg.get(), so);
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  constexpr int kPer = 20, kNames = 1000, kTags = 10, kGrams = 4096, kList = 80;
  std::vector<std::string> grams;
  int metric = 0;
  for (int g = 0; g < kGrams; ++g) {
    std::string d;
    for (int m = 0; m < kPer; ++m, ++metric) {
      if (m > 0) d += '\n';
      d += "bench.metric." + std::to_string(metric % kNames) + ":" + std::to_string(1 + metric % 97) + "|c|#";
      for (int t = 0; t < kTags; ++t) {
        if (t > 0) d += ',';
        d += "tag" + std::to_string(t) + ":value" + std::to_string((metric + t) % 7);
      }
    }
    grams.push_back(std::move(d));
  }
  // Lists of kList datagrams, cycling through grams from `next`.
  auto parseOneList = [&](size_t& next, packets::Packets& list, size_t worker) {
    list.clear();
    for (int k = 0; k < kList; ++k) {
      packets::Packet* p = (*server)->PacketForTest();
      const std::string& d = grams[next];
      next = (next + 1) % grams.size();
      std::memcpy(p->Buffer.data(), d.data(), d.size());
      p->Contents = std::string_view(p->Buffer.data(), d.size());
      list.push_back(p);
    }
    (*server)->ParsePacketsForTest(list, worker);
  };
  size_t next = 0;
  packets::Packets list;
  for (int i = 0; i < kGrams / kList + 1; ++i) parseOneList(next, list, 0);
  // Arg 1: each list starts with cold caches, as in the agent where the
  // listener and the other workers run in between. Arg 2: a second worker
  // works on another thread at the same time, into the same aggregator.
  std::vector<char> other(state.range(0) == 1 ? size_t{4} << 20 : 0);
  std::atomic<bool> stop{false};
  std::thread second;
  if (state.range(0) == 2) {
    second = std::thread([&] {
      size_t n = kGrams / 2;
      packets::Packets l;
      while (!stop.load(std::memory_order_relaxed)) parseOneList(n, l, 1);
    });
  }
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    if (!other.empty()) {
      state.PauseTiming();
      for (size_t off = 0; off < other.size(); off += 64) other[off] = static_cast<char>(off + 1);
      state.ResumeTiming();
    }
    parseOneList(next, list, 0);
  }
  stop = true;
  if (second.joinable()) second.join();
  const long allocations = bench::ThreadMallocs() - before;
  const double metrics = static_cast<double>(state.iterations()) * kList * kPer;
  state.SetItemsProcessed(static_cast<int64_t>(metrics));
  bench::ReportAllocs(state, "allocs_per_metric", allocations, metrics);
  (*server)->Stop();
  agg->Stop();
}
BENCHMARK(BM_Statsd_WorkerTagged20)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace kelvane::zepstatsd
