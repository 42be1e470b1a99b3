// The key-value config providers against running stores, filled by
// bench/kv_providers.sh: KELVANE_KV_ETCD, KELVANE_KV_CONSUL and
// KELVANE_KV_ZOOKEEPER name them (each benchmark is skipped without its
// store). IsUpToDate on an unchanged store, and a whole Collect.
// ZooKeeper's IsUpToDate answers from its watches while nothing changes;
// BM_KV_UpToDate/zookeeper_look times the look over the store it makes
// after a change (every listing and value, asked for at once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/autodiscovery/providers/kvstore/kvstore.h"
#include "pkg/config/keys.h"

namespace {

namespace providers = kelvane::providers;

// The real client, its watches ignored: every IsUpToDate looks.
struct Unwatched : providers::zkBackend {
  // The wrapper shares ownership of the client, so the connection lives as long as the provider
  // that was given this object.
  explicit Unwatched(std::shared_ptr<providers::zkBackend> c) : client(std::move(c)) {}
  Listing Children(const std::string& path) override { return client->Children(path); }
  Value Get(const std::string& path) override { return client->Get(path); }
  // The watch flag is left unnamed and false is passed on, here and in GetAll. A provider that
  // asks for watches therefore never gets one set through this wrapper and has nothing to answer
  // from but a fresh look.
  std::expected<std::vector<Listing>, kelvane::util::Error> ChildrenAll(const kelvane::util::Context& ctx,
                                                                        const std::vector<std::string>& paths,
                                                                        bool) override {
    return client->ChildrenAll(ctx, paths, false);
  }
  std::expected<std::vector<Value>, kelvane::util::Error> GetAll(const kelvane::util::Context& ctx,
                                                                 const std::vector<std::string>& paths, bool) override {
    return client->GetAll(ctx, paths, false);
  }
  std::shared_ptr<providers::zkBackend> client;
};

// Returns null after marking the benchmark as skipped, in three cases: the variable is not set,
// the provider cannot be made, or the store gives no answer in time. Callers must test the result
// and return before their timed loop.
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
  // Starts out holding a null provider rather than an error. Each branch below assigns it, so the
  // check after them sees the real outcome.
  std::expected<providers::ConfigProviderPtr, kelvane::util::Error> made;
  // This name picks no store of its own: it is the ZooKeeper provider built over the Unwatched
  // wrapper instead of directly over the client.
  if (name == "zookeeper_look") {
    auto client = providers::NewZookeeperClient(url);
    if (!client) {
      made = std::unexpected(client.error());
    } else {
      made = providers::NewZookeeperConfigProviderWith(std::make_shared<Unwatched>(std::move(*client)), p.TemplateDir);
    }
  } else {
    // Any name other than etcd or consul ends up at ZooKeeper, so a new store needs its own arm
    // here.
    made = name == "etcd"     ? providers::NewEtcdConfigProvider(p)
           : name == "consul" ? providers::NewConsulConfigProvider(p)
                              : providers::NewZookeeperConfigProvider(p);
  }
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return nullptr;
  }
  // ZooKeeper connects in the background; the first answer fills the cache.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only the presence of an answer counts, not what it says: a first "not up to date" ends the
  // wait too. Without this warm-up the timed loop in UpToDate could meet that first answer and
  // stop with an error.
  while (!(*made)->IsUpToDate(kelvane::util::Background()).has_value()) {
    // Looked at only after a failed try, so a store that answers late but successfully is still
    // accepted. With 100 ms between tries there are at most about 300 of them.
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
    // A failure and a "changed" answer both end the run, because the time is meant for an
    // unchanged store only. Nothing may write to the store meanwhile.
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
    // Keeps the size of the last successful Collect. It is reported as a counter, so that times
    // can be read against the number of templates; it stays 0 if the first call fails.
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
// Uses the same store as the benchmark above; only the name differs, and it selects the unwatched
// branch in Open. The gap between the two times is what the watches save.
BENCHMARK_CAPTURE(UpToDate, zookeeper_look, "KELVANE_KV_ZOOKEEPER", "zookeeper_look")
    ->Name("BM_KV_UpToDate/zookeeper_look")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, etcd, "KELVANE_KV_ETCD", "etcd")->Name("BM_KV_Collect/etcd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, consul, "KELVANE_KV_CONSUL", "consul")
    ->Name("BM_KV_Collect/consul")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Collect, zookeeper, "KELVANE_KV_ZOOKEEPER", "zookeeper")
    ->Name("BM_KV_Collect/zookeeper")
    ->Unit(benchmark::kMillisecond);

}  // namespace
