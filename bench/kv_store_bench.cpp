// The key-value config providers against running stores, filled by
// bench/kv_providers.sh: KELVANE_KV_ETCD, KELVANE_KV_CONSUL and
// KELVANE_KV_ZOOKEEPER name them (each benchmark is skipped without its
// store). IsUpToDate on an unchanged store, and a whole Collect.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/autodiscovery/providers/kvstore/kvstore.h"
#include "pkg/config/keys.h"

namespace {

namespace providers = kelvane::providers;

providers::ConfigProviderPtr Open(benchmark::State& state, const char* env, const std::string& name) {
  const char* url = std::getenv(env);
  if (url == nullptr) {
    state.SkipWithError((std::string(env) + " is not set: run bench/kv_providers.sh").c_str());
    return nullptr;
  }
  kelvane::config::Global().SetDefault("autoconf_template_dir", std::string("/zephrel/check_configs"));
  kelvane::config::ConfigurationProviders p;
  p.Name = name;
  p.TemplateURL = url;
  p.TemplateDir = "/zephrel/check_configs";
  auto made = name == "etcd"     ? providers::NewEtcdConfigProvider(p)
              : name == "consul" ? providers::NewConsulConfigProvider(p)
                                 : providers::NewZookeeperConfigProvider(p);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return nullptr;
  }
  // ZooKeeper connects in the background; the first answer fills the cache.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(*made)->IsUpToDate(kelvane::util::Background()).has_value()) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the store does not answer");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return *made;
}

void UpToDate(benchmark::State& state, const char* env, const char* name) {
  auto p = Open(state, env, name);
  if (!p) return;
  for (auto _ : state) {
    auto r = p->IsUpToDate(kelvane::util::Background());
    if (!r || !*r) {
      state.SkipWithError("the store changed or failed");
      break;
    }
  }
}

void Collect(benchmark::State& state, const char* env, const char* name) {
  auto p = Open(state, env, name);
  if (!p) return;
  size_t templates = 0;
  for (auto _ : state) {
    auto r = p->Collect(kelvane::util::Background());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    templates = r->size();
  }
  state.counters["templates"] = static_cast<double>(templates);
}

BENCHMARK_CAPTURE(UpToDate, etcd, "KELVANE_KV_ETCD", "etcd")->Name("BM_KV_UpToDate/etcd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpToDate, consul, "KELVANE_KV_CONSUL", "consul")
    ->Name("BM_KV_UpToDate/consul")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpToDate, zookeeper, "KELVANE_KV_ZOOKEEPER", "zookeeper")
    ->Name("BM_KV_UpToDate/zookeeper")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, etcd, "KELVANE_KV_ETCD", "etcd")->Name("BM_KV_Collect/etcd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, consul, "KELVANE_KV_CONSUL", "consul")
    ->Name("BM_KV_Collect/consul")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, zookeeper, "KELVANE_KV_ZOOKEEPER", "zookeeper")
    ->Name("BM_KV_Collect/zookeeper")
    ->Unit(benchmark::kMillisecond);

}  // namespace
