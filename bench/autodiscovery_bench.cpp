// Autodiscovery: the identity digest of one configuration (2 instances of
// 10 keys and 5 tags), one collection of the file provider over 200
// integration folders of one 1 KB conf.yaml, and one poll comparison of
// 1,000 unchanged configurations; the templates of one container's labels
// (three checks and one logs section).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/autodiscovery/autoconfig_impl.h"
#include "pkg/autodiscovery/providers/file.h"
#include "pkg/autodiscovery/providers/templates.h"

namespace {

using namespace kelvane;  // NOLINT

std::string Instance(int n) {
  std::string s;
  for (int k = 0; k < 10; ++k) s += "key_" + std::to_string(k) + ": value-" + std::to_string(n * 10 + k) + "\n";
  s += "tags:\n";
  for (int t = 4; t >= 0; --t) s += "- tag" + std::to_string(t) + ":v" + std::to_string(n) + "\n";
  return s;
}

void BM_Autodiscovery_Digest(benchmark::State& state) {
  bench::QuietLogger();
  integration::Config c;
  c.Name = "http_check";
  c.InitConfig = integration::Data("timeout: 5\n");
  c.Instances = {integration::Data(Instance(0)), integration::Data(Instance(1))};
  for (auto _ : state) benchmark::DoNotOptimize(c.Digest());
}
BENCHMARK(BM_Autodiscovery_Digest);

void BM_Autodiscovery_Collect(benchmark::State& state) {
  bench::QuietLogger();
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kelvane-bench-confd-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::string conf = "init_config:\n  timeout: 5\ninstances:\n";
  while (conf.size() < 1024) conf += "- url: http://service-" + std::to_string(conf.size()) + ".local:8080/health\n";
  for (int i = 0; i < 200; ++i) {
    const fs::path dir = root / ("check" + std::to_string(i) + ".d");
    fs::create_directories(dir);
    std::ofstream(dir / "conf.yaml") << conf;
  }
  providers::FileConfigProvider p({root.string()}, {});
  size_t n = 0;
  for (auto _ : state) {
    auto got = p.Collect(util::Background());
    n = got ? got->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["configs"] = static_cast<double>(n);
  fs::remove_all(root);
}
BENCHMARK(BM_Autodiscovery_Collect)->Unit(benchmark::kMillisecond);

// A provider that returns the same set every time.
class Steady final : public providers::ConfigProvider {
 public:
  explicit Steady(std::vector<integration::Config> configs) : configs_(std::move(configs)) {}
  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context&) override {
    return configs_;
  }
  std::map<std::string, providers::ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<bool, util::Error> IsUpToDate(const util::Context&) override { return false; }
  std::string String() const override { return "steady"; }

 private:
  std::vector<integration::Config> configs_;
};

void BM_Autodiscovery_Poll(benchmark::State& state) {
  bench::QuietLogger();
  std::vector<integration::Config> configs;
  for (int i = 0; i < 1000; ++i) {
    integration::Config c;
    c.Name = "check" + std::to_string(i);
    c.Instances = {integration::Data("url: http://host-" + std::to_string(i) + ":80\ntags: [a, b]\n")};
    configs.push_back(std::move(c));
  }
  autodiscovery::ConfigPoller poller(std::make_shared<Steady>(configs), false, {}, true);
  poller.SetConfigs(configs);
  for (auto _ : state) {
    auto [added, removed] = poller.collect(util::Background());
    if (!added.empty() || !removed.empty()) state.SkipWithError("unchanged configurations seen as changed");
  }
}
BENCHMARK(BM_Autodiscovery_Poll)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_ExtractTemplatesFromMap(benchmark::State& state) {
  const std::string p = "com.kelvane.ad.";
  const std::map<std::string, std::string> labels = {
      {p + "check_names", R"(["redisdb","nginx","kelad"])"},
      {p + "init_configs", R"([{},{"service":"web"},{}])"},
      {p + "instances", R"([{"host":"%%host%%","port":"6379","tags":["team:a"]},)"
                        R"({"nginx_status_url":"http://%%host%%:%%port%%/status","min_collection_interval":15},)"
                        R"([{"target":"%%hostname%%"},{"target":"other"}]])"},
      {p + "logs",
       R"([{"source":"redis","service":"cache","log_processing_rules":[{"type":"exclude_at_match","name":"x","pattern":"debug"}]}])"},
      {"com.kelvane.tags.env", "prod"},
      {"maintainer", "team-a"},
  };
  for (auto _ : state) {
    auto r = kelvane::providers::extractTemplatesFromMap("docker://3f2a1b", labels, p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExtractTemplatesFromMap)->Unit(benchmark::kMicrosecond);

}  // namespace

// The templates of one key-value store folder: 3 checks, 2 instances each.
static void BM_KV_BuildTemplates(benchmark::State& state) {
  const std::string names = R"(["redis", "nginx", "postgres"])";
  const std::string inits = R"([{}, {"timeout": 5}, {}])";
  const std::string instances =
      R"([[{"host": "%%host%%", "port": 6379}, {"host": "%%host%%", "port": 6380}],)"
      R"( [{"url": "http://%%host%%/status"}, {"url": "http://%%host%%:81/status"}],)"
      R"( [{"host": "%%host%%", "dbname": "a"}, {"host": "%%host%%", "dbname": "b"}]])";
  for (auto _ : state) {
    auto n = kelvane::providers::parseCheckNames(names);
    auto i = kelvane::providers::parseJSONValue(inits);
    auto c = kelvane::providers::parseJSONValue(instances);
    auto templates = kelvane::providers::buildTemplates("kvredis", *n, *i, *c);
    benchmark::DoNotOptimize(templates);
  }
}
BENCHMARK(BM_KV_BuildTemplates)->Unit(benchmark::kMicrosecond);
