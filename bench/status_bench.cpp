// The status report: rendering a record of 100 check instances into the
// text report (target at most 1 ms), and collecting the record with the
// host payload already cached (target at most 2 ms).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "pkg/util/nlohmann/json.h"

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/status/status.h"

namespace {

using namespace kelvane;  // NOLINT
using json = nlohmann::json;

std::string RecordWithChecks(int instances) {
  json r = json::object();
  r["version"] = "2.19.1";
  // Double literals are dumped as floating point, 1.6e18 as 1.6e+18 and 1.6e9 as 1600000000.0,
  // while a count such as 1500 stays an integer.
  r["time_nano"] = 1.6e18;
  r["agent_start_nano"] = 1.6e18;
  r["config"] = {{"log_level", "info"}, {"confd_path", "/etc/kelvane/conf.d"}};
  r["hostnameStats"] = {{"provider", "os"}, {"errors", json::object()}};
  r["endpointsInfos"] = {{"https://app.example", {"bcd42"}}};
  r["forwarderStats"] = {{"Transactions", {{"Success", 10}, {"Retried", 3}}}};
  r["zepstatsdStats"] = {{"MetricPackets", 1234567}, {"UdpPacketReadingErrors", 0}};
  json checks = json::object();
  for (int i = 0; i < instances; i++) {
    // Instances are spread over 20 check names. With 100 instances each name gets five: check0
    // holds check0:0, check0:20, check0:40, check0:60 and check0:80.
    const std::string name = "check" + std::to_string(i % 20);
    const std::string id = name + ":" + std::to_string(i);
    // Indexing creates the inner object when a name is first seen; later instances of that name
    // are added beside it.
    checks[name][id] = {{"CheckID", id},
                        {"CheckConfigSource", "file"},
                        {"TotalRuns", 1500},
                        {"MetricSamples", 12},
                        {"TotalMetricSamples", 1.5e6},
                        {"Events", 0},
                        {"TotalEvents", 0},
                        {"ServiceChecks", 1},
                        {"TotalServiceChecks", 1500},
                        {"AverageExecutionTime", 12.5},
                        {"UpdateTimestamp", 1.6e9},
                        {"LastSuccessDate", 1.6e9},
                        {"LastError", ""},
                        {"LastWarnings", json::array()}};
  }
  r["runnerStats"] = {{"Checks", checks}, {"Workers", {{"Count", 4}}}};
  r["apmStats"] = {{"port", 8126}, {"error", "refused"}};
  return r.dump();
}

void BM_Status_Format(benchmark::State& state) {
  // Built once outside the loop. FormatStatus is handed the serialized text, so the work of
  // reading it is part of the measured time.
  const std::string record = RecordWithChecks(100);
  status::FormatOptions opts;
  for (auto _ : state) {
    std::string text = status::FormatStatus(record, opts);
    benchmark::DoNotOptimize(text);
  }
}
// In this unit the 1 ms target reads as 1000.
BENCHMARK(BM_Status_Format)->Unit(benchmark::kMicrosecond);

void BM_Status_Collect(benchmark::State& state) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->BindEnv("api_key");
  cfg->BindEnv("kel_url");
  // A stream has no file name to tell the format by, so the type is set before the read.
  cfg->SetConfigType("yaml");
  std::istringstream in("api_key: 0123456789abcdef0123456789abcd42\nkel_url: http://127.0.0.1:9\nhostname: bench\n");
  (void)cfg->ReadConfig(in);
  const std::string payload =
      json{{"meta", {{"hostname", "bench"}}}, {"host-tags", {{"system", {"env:bench"}}}}}.dump();
  status::Sources sources;
  // The lambda holds its own copy of the payload, so it does not depend on this function's local.
  // Each call returns a fresh string, and that copy is the whole cost of the host payload here.
  sources.hostPayload = [payload] { return payload; };
  status::SetSources(sources);
  for (auto _ : state) {
    std::string record = status::GetStatus(*cfg);
    benchmark::DoNotOptimize(record);
  }
  // The sources outlive this function, so empty ones are put back to keep the fixed payload from
  // reaching code that runs later in the process.
  status::SetSources({});
}
BENCHMARK(BM_Status_Collect)->Unit(benchmark::kMicrosecond);

}  // namespace
