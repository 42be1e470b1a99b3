#include <benchmark/benchmark.h>

#include "pkg/config/config.h"

namespace {

using kelvane::config::Config;
using kelvane::config::NewConfig;

std::shared_ptr<Config> BenchConfig() {
  static std::shared_ptr<Config> cfg = [] {
    auto c = NewConfig("kelvane", "KEL", kelvane::cascara::Replacer{{".", "_"}});
    for (int i = 0; i < 500; i++) {
      c->BindEnvAndSetDefault("bench.section" + std::to_string(i % 20) + ".key" + std::to_string(i),
                              "value" + std::to_string(i));
    }
    c->BindEnvAndSetDefault("log_level", "info");
    return c;
  }();
  return cfg;
}

// A typical read: a registered key with a default, bound to a variable
// that is not set, read by many tasks at once.
void BM_Config_GetString(benchmark::State& state) {
  auto cfg = BenchConfig();
  for (auto _ : state) {
    std::string v = cfg->GetString("log_level");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Config_GetString)->Threads(1)->Threads(8)->UseRealTime();

void BM_Config_GetStringNested(benchmark::State& state) {
  auto cfg = BenchConfig();
  for (auto _ : state) {
    std::string v = cfg->GetString("bench.section7.key107");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Config_GetStringNested)->Threads(8)->UseRealTime();

}  // namespace
