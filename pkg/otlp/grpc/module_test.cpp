#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>

#include "collector/metrics_service.grpc.pb.h"
#include "collector/trace_service.grpc.pb.h"
#include "otlppb/trace_service.pb.h"
#include "pkg/otlp/module.h"
#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"
#include "v1/metrics.pb.h"

extern "C" kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts);

namespace kelvane::otlp {
namespace {

struct Sink : MetricsSink {
  util::Mutex mu;
  std::vector<Metrics> got GUARDED_BY(mu);
  bool Consume(Metrics b, size_t) override {
    util::MutexLock l(mu);
    got.push_back(std::move(b));
    return true;
  }
};

// spanhub's internal port, as the traces exporter sees it.
struct FakeSpanhub final : opentelemetry::proto::collector::trace::v1::TraceService::Service {
  util::Mutex mu;
  std::vector<std::string> got GUARDED_BY(mu);
  grpc::Status Export(grpc::ServerContext*, const otlppb::ExportTraceServiceRequest* req,
                      otlppb::ExportTraceServiceResponse*) override {
    util::MutexLock l(mu);
    got.push_back(req->SerializeAsString());
    return grpc::Status::OK;
  }
  size_t Count() {
    util::MutexLock l(mu);
    return got.size();
  }
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &spanhubPort_);
    b.RegisterService(&spanhub_);
    server_ = b.BuildAndStart();
    ASSERT_NE(spanhubPort_, 0);
    ModuleOptions o;
    o.grpcEndpoint = "127.0.0.1:0";
    o.metrics = o.traces = true;
    o.tracesTarget = "127.0.0.1:" + std::to_string(spanhubPort_);
    o.sink = &sink_;
    o.telemetry = &tel_;
    mod_.reset(kelvane_grpcmod_otlp_new(o));
    ASSERT_FALSE(mod_->Start());
    ASSERT_FALSE(mod_->StartReceiver());
  }
  void TearDown() override {
    mod_->StopReceiver();
    mod_->StopExporter();
    server_->Shutdown();
  }

  Sink sink_;
  FakeSpanhub spanhub_;
  Telemetry tel_;
  int spanhubPort_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Module> mod_;
};

TEST_F(ModuleTest, HTTPBodies) {
  struct Case {
    const char* path;
    const char* ct;
    std::string body;
    int status;
  } cases[] = {
      {"/v1/traces", "text/plain", "x", 415},
      {"/v1/traces", "application/x-protobuf", "\x0a\xff\x01", 400},
      {"/v1/traces", "application/json", R"({"resourceSpans": [)", 400},
      {"/v1/traces", "application/json", R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"zz"}]}]}]})", 400},
      {"/v1/metrics", "application/json", R"({"resourceMetrics": 3})", 400},
      {"/v1/logs", "application/json", "{}", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mod_->HandleHTTP(c.path, c.ct, c.body).status, c.status) << c.path << " " << c.body;
  }
  EXPECT_EQ(tel_.httpUnsupportedMediaType.load(), 1u);
  EXPECT_EQ(tel_.httpBadRequest.load(), 4u);
}

// Bodies nested past the bound are refused before they are parsed, on both
// paths, as deep as a body can get; a body at the bound is decoded as usual.
TEST_F(ModuleTest, DeeplyNestedJSONIsRefused) {
  auto nested = [](const std::string& head, int depth, const std::string& tail) {
    return head + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  // A kvlist value nested `levels` times inside one attribute of a gauge.
  auto attr = [](int levels) {
    std::string v = R"({"stringValue":"x"})";
    for (int i = 0; i < levels; ++i) v = R"({"kvlistValue":{"values":[{"key":"k","value":)" + v + "}]}}";
    const std::string head =
        R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"g","gauge":{"dataPoints":[{"asDouble":1,)"
        R"("attributes":[{"key":"a","value":)";
    return head + v + "}]}]}}]}]}]}";
  };
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/v1/metrics", nested("", 50000, ""), 400},
      {"/v1/traces", nested("", 50000, ""), 400},
      {"/v1/metrics", nested("", 1000000, ""), 400},
      {"/v1/traces", nested("", 1000000, ""), 400},
      {"/v1/traces", std::string(1000000, '{'), 400},
      {"/v1/traces", nested(R"({"resourceSpans":)", 100, "}"), 400},  // 101 levels
      {"/v1/metrics", attr(21), 200},                                 // 13 levels and 4 per kvlist: 97
      {"/v1/metrics", attr(22), 400},
  };
  for (const auto& c : cases) {
    const auto a = mod_->HandleHTTP(c.path, "application/json", c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 60) << ": " << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body, "JSON nested deeper than 100 levels\n");
    }
  }
  EXPECT_EQ(tel_.httpBadRequest.load(), 7u);
}

TEST_F(ModuleTest, JSONTracesAreForwardedWithTheirHexIDs) {
  const char* body = R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"s"}}]},
    "scopeSpans":[{"scope":{"name":"barlib"},"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10",
    "spanId":"1112131415161718","name":"GET /users","kind":2,"startTimeUnixNano":"1000","endTimeUnixNano":2000}]}]}]})";
  auto a = mod_->HandleHTTP("/v1/traces", "application/json", body);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(util::Eventually([&] { return spanhub_.Count() == 1; }, std::chrono::seconds(10)));
  otlppb::ExportTraceServiceRequest got;
  {
    util::MutexLock l(spanhub_.mu);
    ASSERT_TRUE(got.ParseFromString(spanhub_.got[0]));
  }
  const auto& span = got.resource_spans(0).instrumentation_library_spans(0).spans(0);
  EXPECT_EQ(span.trace_id(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"));
  EXPECT_EQ(span.name(), "GET /users");
  EXPECT_EQ(span.kind(), 2);
  EXPECT_EQ(span.start_time_unix_nano(), 1000u);
  EXPECT_EQ(got.resource_spans(0).instrumentation_library_spans(0).instrumentation_library().name(), "barlib");
  EXPECT_EQ(tel_.acceptedSpansHTTP.load(), 1u);
}

TEST_F(ModuleTest, GRPCMetricsReachTheSinkAndOversizedRequestsAreRefused) {
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(mod_->GRPCPortForTest()), grpc::InsecureChannelCredentials());
  auto stub = opentelemetry::proto::collector::metrics::v1::MetricsService::NewStub(ch);
  kelotlp::v1::ExportMetricsServiceRequest req;
  auto* m = req.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("g");
  m->mutable_gauge()->add_data_points()->set_as_double(42);
  {
    grpc::ClientContext ctx;
    kelotlp::v1::ExportMetricsServiceResponse resp;
    ASSERT_TRUE(stub->Export(&ctx, req, &resp).ok());
  }
  {
    util::MutexLock l(sink_.mu);
    ASSERT_EQ(sink_.got.size(), 1u);
    EXPECT_EQ(sink_.got[0].resources[0].scopes[0].metrics[0].numbers[0].asDouble, 42);
  }
  // Over 4 MiB: refused before the handler.
  m->set_name(std::string(5 << 20, 'x'));
  grpc::ClientContext ctx;
  kelotlp::v1::ExportMetricsServiceResponse resp;
  EXPECT_EQ(stub->Export(&ctx, req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The refusal is counted, and nothing of it reached the sink.
  EXPECT_TRUE(util::Eventually([&] { return tel_.grpcRefused.load() == 1; }, std::chrono::seconds(5)));
  util::MutexLock l(sink_.mu);
  EXPECT_EQ(sink_.got.size(), 1u);
}

}  // namespace
}  // namespace kelvane::otlp
