// The agent's OTLP/JSON bodies ("/v1/metrics" and "/v1/traces" as the
// exporters send them: lowerCamelCase, hex identifiers). Any text gets a
// 200 or a 400 with a reason, and a body nested deeper than the bound gets
// the 400 whatever else it holds.
//
// The depth check finds a missing bound within the fuzzer's input length
// (8 KiB): a walk that recurses per level only ends the process some tens
// of thousands of levels down, which no input of that length reaches. The
// corpus holds such bodies (50,000 levels) for the regression run.
//
// Input: one byte choosing the path (even: metrics, odd: traces), then the body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/otlp/module.h"
#include "pkg/util/json_depth.h"
#include "test/fuzz/driver/fuzz_check.h"

extern "C" kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts);

namespace otlp = kelvane::otlp;

namespace {

struct Discard final : otlp::MetricsSink {
  bool Consume(otlp::Metrics, size_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Discard sink;
  static otlp::Telemetry tel;
  // Traces go to a port nothing listens on: the exporter's queue takes
  // them (and drops them at its end), which is all this target needs.
  static otlp::Module* mod = [] {
    otlp::ModuleOptions o;
    o.metrics = o.traces = true;
    o.sink = &sink;
    o.telemetry = &tel;
    o.tracesTarget = "127.0.0.1:9";
    auto* m = kelvane_grpcmod_otlp_new(o);
    (void)m->Start();
    // Its exporter's tasks end before the process's statics (the logger
    // they write to) are destroyed.
    std::atexit([] {
      mod->StopReceiver();
      mod->StopExporter();
    });
    return m;
  }();
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto a = mod->HandleHTTP(data[0] % 2 ? "/v1/traces" : "/v1/metrics", "application/json", body);
  KELVANE_FUZZ_CHECK(a.status == 200 || a.status == 503 || (a.status == 400 && a.body.size() > 1), "status %d: %s",
                     a.status, a.body.c_str());
  KELVANE_FUZZ_CHECK(!kelvane::util::JSONNestedDeeper(body) || a.status == 400, "status %d for a body nested too deep",
                     a.status);
  return 0;
}
