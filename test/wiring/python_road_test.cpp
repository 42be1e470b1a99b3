// The Python check road: the collector with the scripting runtime's hooks,
// the check scheduler with the Python loader, the runner's workers and the
// aggregator, wired as `agent run` wires them; each run's status service
// check reaches the aggregator's flush.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check_scheduler.h"
#include "pkg/collector/collector.h"
#include "pkg/collector/python/python.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"
#include "pkg/util/source_dir_testutil.h"
#include "runbridge/runbridge_impl.h"

namespace kelvane {
namespace {

// Writes two small Python checks to a temporary directory, one that passes and one that raises,
// and lets the real scheduler and runner execute them. Their outcome is read back as a tag on
// events that a recording serializer collects when the test flushes the aggregator. The fixture
// changes process-wide state (global config, library folder, aggregator), and the test swaps the
// scripting hooks before it creates the collector and puts them back after the stop.
class PythonRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aggregator::ResetAggregatorForTest();
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which TearDown deletes whole.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("python-road-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before anything tries to import it. The file name without .py is the check name used in the
    // configs below.
    std::ofstream(dir_ / "barok.py") << "from kelvane_checks.base import AgentCheck\n\n"
                                        "class BarOk(AgentCheck):\n"
                                        "    def check(self, instance):\n"
                                        "        pass\n";
    // The exception raised from check() is what must turn into the Critical status.
    std::ofstream(dir_ / "barfail.py") << "from kelvane_checks.base import AgentCheck\n\n"
                                          "class BarFail(AgentCheck):\n"
                                          "    def check(self, instance):\n"
                                          "        raise ValueError(\"bar failure 42\")\n";
    config::Global().Set("python_version", std::string("3"));
    config::Global().Set("disable_py3_validation", true);
    config::Global().Set("enable_payloads.service_checks", true);
    runbridge::SetLibraryFolderForTest(::kelvane::testutil::BuildDir() + "/bin");
  }
  void TearDown() override {
    runbridge::SetLibraryFolderForTest("");
    aggregator::ResetAggregatorForTest();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  // The aggregator keeps a plain pointer to this recorder, so TearDown resets the aggregator while
  // the member still exists.
  aggregator::testutil::RecordingSerializer serializer_;
};

// The "status:" tag of the last status service check of `check`; the
// sender hands service checks to the aggregator as events of type
// "service-check".
std::optional<std::string> StatusOf(const std::vector<metrics::Events>& flushed, const std::string& check) {
  // Stays empty until a matching event is found, which lets the caller tell "not reported yet"
  // from a status. Later matches overwrite earlier ones.
  std::optional<std::string> status;
  for (const auto& batch : flushed) {
    for (const auto& e : batch) {
      if (e.Title != "kelvane.agent.check_status" || e.EventType != "service-check") continue;
      // Compares the whole tag, so a check whose name merely begins with `check` does not match.
      if (std::find(e.Tags.begin(), e.Tags.end(), "check:" + check) == e.Tags.end()) continue;
      for (const auto& t : e.Tags) {
        // "status:" is 7 characters long, so "status:x" yields "x".
        if (t.starts_with("status:")) status = t.substr(7);
      }
    }
  }
  return status;
}

TEST_F(PythonRoadTest, ChecksRunOnTheirIntervalAndReportTheirStatus) {
  aggregator::AggregatorOptions aopts;
  aopts.serializer = &serializer_;
  aopts.hostname = "road-host";
  aopts.flushInterval = util::Duration::zero();  // flushed by hand below
  aggregator::BufferedAggregatorImpl* agg = aggregator::ImplOf(aggregator::InitAggregatorWithOptions(aopts));
  ASSERT_NE(agg, nullptr);
  collector::check::handler::InitCheckManager();

  // Set before the collector is created, so that it starts with the Python runtime; the former
  // hooks are kept for the end of the test.
  auto previous = collector::SetScriptingRuntimeHooks(collector::python::ScriptingRuntimeHooks());
  auto coll = collector::NewCollector({dir_.string()});
  auto scheduler = std::make_shared<collector::CheckScheduler>(coll);
  scheduler->AddLoader(collector::python::NewPythonCheckLoader());
  std::vector<integration::Config> configs;
  for (const std::string name : {"barok", "barfail"}) {
    integration::Config c;
    c.Name = name;
    // A short interval lets the checks run repeatedly within the wait below.
    c.Instances = {integration::Data("min_collection_interval: 1\n")};
    c.Source = "file:" + name + ".yaml";
    configs.push_back(c);
  }
  scheduler->Schedule(configs);
  // Two configs with one instance each.
  EXPECT_EQ(coll->CheckInstances(), 2);

  // Each attempt flushes again and then searches everything recorded so far, so the two checks may
  // report in different flushes. The wait ends once both have a status, whatever it is; the values
  // are compared afterwards.
  EXPECT_TRUE(util::Eventually(
      [&] {
        agg->Flush(util::RealClock().Now(), true);
        auto flushed = serializer_.Events();
        return StatusOf(flushed, "barok") && StatusOf(flushed, "barfail");
      },
      std::chrono::seconds(30)));
  auto flushed = serializer_.Events();
  EXPECT_EQ(StatusOf(flushed, "barok"), std::string(metrics::String(metrics::ServiceCheckStatus::OK)));
  EXPECT_EQ(StatusOf(flushed, "barfail"), std::string(metrics::String(metrics::ServiceCheckStatus::Critical)));

  scheduler->Stop();  // stops the collector, which destroys the runtime
  // Swapped back only once the runtime is gone, so the hooks do not change under a running
  // collector.
  collector::SetScriptingRuntimeHooks(previous);
  collector::check::handler::GetCheckManager()->Stop();
}

}  // namespace
}  // namespace kelvane
