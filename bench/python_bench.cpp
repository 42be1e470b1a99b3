// Python checks through runbridge: the cost of one run of an empty check,
// and the resident memory of the runtime with ten checks loaded.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/serializer_testutil.h"

namespace kelvane::collector::python {
namespace {

// The runtime, started once for the process with one folder holding an
// empty check; null when it could not start (the benchmark then says why).
const std::string* StartRuntime() {
  static const std::string* folder = []() -> const std::string* {
    bench::QuietLogger();
    auto* dir =
        new std::string(std::filesystem::temp_directory_path() / ("kelvane-pybench-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir);
    std::ofstream(*dir + "/submitcheck.py") << "import aggregator\n"
                                               "from kelvane_checks.base import AgentCheck\n\n"
                                               "class SubmitCheck(AgentCheck):\n"
                                               "    def check(self, instance):\n"
                                               "        tags = ['env:bench', 'role:db', 'zone:a']\n"
                                               "        submit, cid = aggregator.submit_metric, self.check_id\n"
                                               "        for _ in range(1000):\n"
                                               "            submit(cid, 0, 'bench.metric', 1.5, tags, None)\n";
    std::ofstream(*dir + "/emptycheck.py") << "from kelvane_checks.base import AgentCheck\n\n"
                                              "class EmptyCheck(AgentCheck):\n"
                                              "    def check(self, instance):\n"
                                              "        pass\n";
    config::Global().Set("python_version", std::string("3"));
    config::Global().Set("disable_py3_validation", true);
    check::handler::InitCheckManager();
    if (util::Error err = Initialize({*dir})) {
      std::fprintf(stderr, "python runtime: %s\n", err.message().c_str());
      return nullptr;
    }
    return dir;
  }();
  return folder;
}

check::CheckPtr LoadEmpty(int i) {
  integration::Config c;
  c.Name = "emptycheck";
  return NewPythonCheckLoader()->Load(c, "name: instance" + std::to_string(i) + "\n").check;
}

long RSSBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_Python_RunCheck(benchmark::State& state) {
  if (!StartRuntime()) {
    state.SkipWithError("the Python runtime did not start");
    return;
  }
  auto chk = std::dynamic_pointer_cast<PythonCheck>(LoadEmpty(0));
  if (!chk) {
    state.SkipWithError("the empty check did not load");
    return;
  }
  for (auto _ : state) {
    util::Error err = chk->RunSimple();
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Python_RunCheck);

// One aggregator.submit_metric with 3 tags, from Python to the check's
// sender (a recording one, so the aggregator's own work is left out);
// a run submits 1000 (target: at most 1.5 µs each, so at least 667k
// items per second).
void BM_Python_SubmitMetric(benchmark::State& state) {
  if (!StartRuntime()) {
    state.SkipWithError("the Python runtime did not start");
    return;
  }
  static serializer::testutil::DiscardSerializer serializer;
  if (aggregator::GetAggregatorInstance() == nullptr) {
    aggregator::AggregatorOptions opts;
    opts.serializer = &serializer;
    opts.hostname = "bench";
    opts.flushInterval = util::Duration::zero();
    (void)aggregator::InitAggregatorWithOptions(opts);
  }
  integration::Config c;
  c.Name = "submitcheck";
  auto chk = std::dynamic_pointer_cast<PythonCheck>(NewPythonCheckLoader()->Load(c, "name: submit\n").check);
  if (!chk) {
    state.SkipWithError("the submitting check did not load");
    return;
  }
  // A recording sender in place of the check's own.
  auto sender = std::make_shared<check::FakeSender>();
  if (util::Error err = aggregator::SetSender(sender, chk->ID())) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    util::Error err = chk->RunSimple();
    benchmark::DoNotOptimize(err);
    state.PauseTiming();
    sender = std::make_shared<check::FakeSender>();  // keeps the recorded calls from piling up
    (void)aggregator::SetSender(sender, chk->ID());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Python_SubmitMetric)->Unit(benchmark::kMicrosecond);

// Resident memory with the runtime started and ten instances loaded
// (target: at most 40 MB).
void BM_Python_IdleRSSTenChecks(benchmark::State& state) {
  if (!StartRuntime()) {
    state.SkipWithError("the Python runtime did not start");
    return;
  }
  std::vector<check::CheckPtr> checks;
  for (int i = 0; i < 10; i++) checks.push_back(LoadEmpty(i));
  for (auto _ : state) benchmark::DoNotOptimize(RSSBytes());
  state.counters["rss_mb"] = static_cast<double>(RSSBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Python_IdleRSSTenChecks)->Iterations(1);

}  // namespace
}  // namespace kelvane::collector::python
