// The Java fetcher's command line, and the answer of GET /agent/jmx/configs.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "cmd/agent/app/jmx_routes.h"
#include "pkg/beanpoll/beanpoll.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/strfmt.h"

namespace {

namespace kv = ::kelvane;

// One start's argument list with Java options, init-configuration and
// configured jars and a tools jar (the class path and option rules all run).
void BM_Beanpoll_BuildArgs(benchmark::State& state) {
  kv::bench::QuietLogger();
  auto cfg = kv::config::NewConfig("kelvane", "KEL", kv::cascara::Replacer{{".", "_"}});
  kv::config::InitConfig(*cfg);
  cfg->Set("jmx_custom_jars", kv::config::StringList{"/opt/jars/c.jar", "/opt/jars/d.jar"});
  kv::beanpoll::SetDistPathFunc([] { return std::string("/opt/kelvane/bin/agent/dist"); });
  for (auto _ : state) {
    kv::beanpoll::Beanpoll b(*cfg);
    b.JavaOptions = "-Dcom.example.a=1 -Dcom.example.b=2 -Xmx1g";
    b.JavaCustomJarPaths = std::vector<std::string>{"/opt/jars/a.jar", "/opt/jars/b.jar"};
    b.JavaToolsJarPath = "/usr/lib/jvm/tools.jar";
    auto args = b.BuildArgs();
    benchmark::DoNotOptimize(args);
  }
  kv::beanpoll::SetDistPathFunc(nullptr);
}
BENCHMARK(BM_Beanpoll_BuildArgs);

// 100 scheduled configurations of 3 instances each, turned into the JSON
// answer: warm (the entries of configurations still scheduled are kept,
// the route's steady state) and cold (every entry built from its YAML).
void BM_JMXConfigs_Answer(benchmark::State& state) {
  std::map<std::string, kv::integration::Config> configs;
  for (int i = 0; i < 100; i++) {
    kv::integration::Config c;
    c.Name = "tomcat";
    c.InitConfig = kv::integration::Data(
        "is_jmx: true\ncollect_default_metrics: true\nconf:\n  - include:\n      domain: Catalina\n      type: "
        "ThreadPool\n      attribute:\n        maxThreads:\n          alias: tomcat.threads.max\n          "
        "metric_type: gauge\n");
    for (int j = 0; j < 3; j++) {
      c.Instances.push_back(kv::integration::Data(kv::util::Sprintf(
          "host: tomcat-%d-%d.example\nport: %d\nname: tomcat-%d-%d\ntags:\n  - env:prod\n  - team:web\n"
          "user: monitor\npassword: secret\nmin_collection_interval: 15\n",
          i, j, 9000 + j, i, j)));
    }
    configs.emplace(kv::util::Sprintf("tomcat_%016x", i), std::move(c));
  }
  size_t bytes = 0;
  const bool cold = state.range(0) != 0;
  kv::agent::app::ResetJMXConfigsAnswerCache();
  for (auto _ : state) {
    // Cold: every entry built from its YAML, as after 100 schedulings.
    if (cold) kv::agent::app::ResetJMXConfigsAnswerCache();
    auto answer = kv::agent::app::JMXConfigsAnswer(configs, 1797733876);
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JMXConfigs_Answer)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->ArgName("cold");

}  // namespace
