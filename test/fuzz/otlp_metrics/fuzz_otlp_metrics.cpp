// The agent's OTLP metrics road: an OTLP/HTTP protobuf body through the
// receiver's decoding into the translator, which hands series and sketches
// to a consumer. Any bytes get a 200 or a 400; the translator never sends
// a NaN or an infinite value.
//
// Input: an encoded ExportMetricsServiceRequest.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/otlp/module.h"
#include "pkg/otlp/translator/translator.h"
#include "test/fuzz/driver/fuzz_check.h"

extern "C" kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts);

namespace otlp = kelvane::otlp;

namespace {

struct Checker final : otlp::Consumer {
  void ConsumeTimeSeries(const std::string&, otlp::MetricDataType, uint64_t, double v, std::vector<std::string>,
                         const std::string&) override {
    KELVANE_FUZZ_CHECK(std::isfinite(v), "a value that is not finite: %f", v);
  }
  void ConsumeSketch(const std::string&, uint64_t, const kelvane::quantile::Sketch&, const std::vector<std::string>&,
                     const std::string&) override {}
};

struct TranslatingSink final : otlp::MetricsSink {
  std::unique_ptr<otlp::Translator> tr;
  bool Consume(otlp::Metrics md, size_t) override {
    Checker c;
    (void)tr->MapMetrics(md, c);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TranslatingSink* sink = [] {
    auto* s = new TranslatingSink;
    s->tr = std::move(*otlp::Translator::New({otlp::WithHistogramMode("counters"), otlp::WithCountSumMetrics(),
                                              otlp::WithQuantiles()}));
    return s;
  }();
  static otlp::Telemetry tel;
  static otlp::Module* mod = [] {
    otlp::ModuleOptions o;
    o.metrics = true;
    o.sink = sink;
    o.telemetry = &tel;
    auto* m = kelvane_grpcmod_otlp_new(o);
    (void)m->Start();
    return m;
  }();
  auto a = mod->HandleHTTP("/v1/metrics", "application/x-protobuf",
                           std::string(reinterpret_cast<const char*>(data), size));
  KELVANE_FUZZ_CHECK(a.status == 200 || a.status == 400, "status %d", a.status);
  return 0;
}
