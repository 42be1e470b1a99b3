/*
 * Runs a whole Module against an in-process gRPC server that stands in for spanhub, and checks
 * what comes out at either end. The fixture starts that peer first, because the module needs its
 * port, then hands the module the peer's address, a metrics sink and the telemetry counters. Tests
 * push bodies through HandleHTTP or a real gRPC channel; those that forward traces then poll the
 * counters or the peer with Eventually, as sending may still be under way when the answer returns.
 * Large bodies carry consecutively numbered span IDs, so comparing multisets of IDs exposes a lost
 * span and a doubled one alike.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "collector/metrics_service.grpc.pb.h"
#include "collector/trace_service.grpc.pb.h"
#include "otlppb/trace_service.pb.h"
#include "pkg/otlp/module.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/mutex.h"
#include "v1/metrics.pb.h"
#include "v1/trace.pb.h"

// C linkage keeps the parameter types out of the symbol, so the linker does not notice if this
// declaration and the definition drift apart. The caller owns the returned module; SetUp puts it
// in a unique_ptr.
extern "C" kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts);

namespace kelvane::otlp {
namespace {

// Accepts every batch, so no test here sees the sink refuse one. The mutex is needed because
// batches arrive on a thread of the gRPC server while the test thread reads `got`.
struct Sink : MetricsSink {
  util::Mutex mu;
  std::vector<Metrics> got GUARDED_BY(mu);
  bool Consume(Metrics b, size_t) override {
    util::MutexLock l(mu);
    got.push_back(std::move(b));
    return true;
  }
};

// spanhub's internal port, as the traces exporter sees it: the requests,
// the span IDs they held (each as often as it came) and the largest one.
// Every resource must keep its attributes.
struct FakeSpanhub final : opentelemetry::proto::collector::trace::v1::TraceService::Service {
  util::Mutex mu;
  std::vector<std::string> got GUARDED_BY(mu);
  std::multiset<std::string> ids GUARDED_BY(mu);
  size_t largest GUARDED_BY(mu) = 0;
  // One lock covers the whole update, so a test that sees Count() go up also finds the matching
  // IDs and size. The answer is OK for whatever gets here; a request over PeerMaxBytes is turned
  // away by grpc++ before this method and leaves no trace in the records.
  grpc::Status Export(grpc::ServerContext*, const otlppb::ExportTraceServiceRequest* req,
                      otlppb::ExportTraceServiceResponse*) override {
    util::MutexLock l(mu);
    // Kept as bytes, which gives the size for `largest` and lets a test parse the request again
    // after the call has ended.
    got.push_back(req->SerializeAsString());
    largest = std::max(largest, got.back().size());
    for (const auto& rs : req->resource_spans()) {
      EXPECT_EQ(rs.resource().attributes_size(), 1);
      for (const auto& ss : rs.instrumentation_library_spans()) {
        for (const auto& sp : ss.spans()) ids.insert(sp.span_id());
      }
    }
    return grpc::Status::OK;
  }
  size_t Count() {
    util::MutexLock l(mu);
    return got.size();
  }
  // Returns a copy, so the caller can compare or print it without holding the lock that Export
  // needs.
  std::multiset<std::string> SpanIDs() {
    util::MutexLock l(mu);
    return ids;
  }
  size_t Largest() {
    util::MutexLock l(mu);
    return largest;
  }
  bool Has(const std::string& id) {
    util::MutexLock l(mu);
    return ids.contains(id);
  }
};

class ModuleTest : public ::testing::Test {
 protected:
  // The largest request the stand-in takes: grpc++'s default, spanhub's.
  virtual int PeerMaxBytes() const { return 4194304; }
  // Runs on the fully constructed object, so the virtual PeerMaxBytes() reaches a derived
  // fixture's override; from the constructor it would not.
  void SetUp() override {
    grpc::ServerBuilder b;
    b.SetMaxReceiveMessageSize(PeerMaxBytes());
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &spanhubPort_);
    b.RegisterService(&spanhub_);
    // Port 0 above lets the system choose, and the chosen port is written to spanhubPort_ during
    // this call. It must therefore come before tracesTarget is built; a port still 0 means the
    // bind failed.
    server_ = b.BuildAndStart();
    ASSERT_NE(spanhubPort_, 0);
    ModuleOptions o;
    o.grpcEndpoint = "127.0.0.1:0";
    o.metrics = o.traces = true;
    o.tracesTarget = "127.0.0.1:" + std::to_string(spanhubPort_);
    o.sink = &sink_;
    o.telemetry = &tel_;
    mod_.reset(kelvane_grpcmod_otlp_new(o));
    // An Error converts to true when it holds one, so ASSERT_FALSE means success. The exporter has
    // to be started before the receiver.
    ASSERT_FALSE(mod_->Start());
    ASSERT_FALSE(mod_->StartReceiver());
  }
  void TearDown() override {
    // The receiver stops first so that nothing new comes in, then the exporter, and the peer goes
    // last so that it is still there while the exporter winds down.
    mod_->StopReceiver();
    mod_->StopExporter();
    server_->Shutdown();
  }

  // The module and the server hold raw pointers to the sink, the service and the counters. Members
  // are destroyed in reverse order, so these must stay declared above server_ and mod_.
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
  // The protobuf case fails on its length: 0x0a opens field 1 as length-delimited, and 0xff 0x01
  // reads as 127 + 128 = 255 bytes, of which none follow.
  for (const auto& c : cases) {
    EXPECT_EQ(mod_->HandleHTTP(c.path, c.ct, c.body).status, c.status) << c.path << " " << c.body;
  }
  EXPECT_EQ(tel_.httpUnsupportedMediaType.load(), 1u);
  // Four of the six cases are 400s. The unknown path gets its 404 without adding to either
  // counter.
  EXPECT_EQ(tel_.httpBadRequest.load(), 4u);
}

// Bodies nested past the bound are refused before they are parsed, on both
// paths, as deep as a body can get; a body at the bound is decoded as usual.
TEST_F(ModuleTest, DeeplyNestedJSONIsRefused) {
  // With an empty head the depth is just `depth`; an object in the head adds one, which is how 100
  // brackets inside {"resourceSpans":...} make 101 levels.
  auto nested = [](const std::string& head, int depth, const std::string& tail) {
    return head + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  // A kvlist value nested `levels` times inside one attribute of a gauge.
  auto attr = [](int levels) {
    std::string v = R"({"stringValue":"x"})";
    // Each turn wraps the value in four more levels: the value object, the kvlist object, its
    // array and the entry. Around them are 13 fixed ones, from the outer brace to the innermost
    // value, so 21 turns give 13 + 84 = 97 and 22 give 101, one past the bound of 100.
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
    // Only the first 60 characters are printed, as some bodies run to two million.
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 60) << ": " << a.body;
    if (c.status == 400) {
      // The exact text proves that the depth check refused the body; a parser's own syntax error
      // would also be a 400.
      EXPECT_EQ(a.body, "JSON nested deeper than 100 levels\n");
    }
  }
  EXPECT_EQ(tel_.httpBadRequest.load(), 7u);
}

TEST_F(ModuleTest, JSONTracesAreForwardedWithTheirHexIDs) {
  // The start time is a quoted number and the end time a bare one, so a 200 shows that both
  // spellings are taken.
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
  // The 32 hex digits must arrive as 16 raw bytes. None of them is zero, so building the string
  // from a C literal does not cut it short.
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
  // A ClientContext serves one call only, so the second request needs its own.
  grpc::ClientContext ctx;
  kelotlp::v1::ExportMetricsServiceResponse resp;
  EXPECT_EQ(stub->Export(&ctx, req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The refusal is counted, and nothing of it reached the sink.
  EXPECT_TRUE(util::Eventually([&] { return tel_.grpcRefused.load() == 1; }, std::chrono::seconds(5)));
  // The lock is released when the test body ends, before TearDown stops the module.
  util::MutexLock l(sink_.mu);
  EXPECT_EQ(sink_.got.size(), 1u);
}

// The 8-byte span ID of span number i.
std::string SpanID(uint64_t i) {
  std::string id(8, '\0');
  // Fills from the last byte back, so the ID is big-endian: 258 gives six zero bytes, then 0x01
  // 0x02. Distinct numbers give distinct IDs.
  for (int b = 7; b >= 0; --b, i >>= 8) id[b] = static_cast<char>(i & 0xff);
  return id;
}

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a signed char 0xff is -1, and -1 >> 4 would index in front of
  // the table.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An OTLP/JSON trace body of at least `bytes` bytes: spans numbered from
// `first` in three resources of two scopes each; the span count in `spans`.
std::string BigJSONBody(size_t bytes, uint64_t first, uint64_t& spans) {
  std::string out = R"({"resourceSpans":[)";
  // The + 1 makes up for the division rounding down, so three shares always exceed `bytes`: for 13
  // MiB, 3 * 4543830 = 13631490 against 13631488.
  const size_t perResource = bytes / 3 + 1;
  uint64_t i = first;
  for (int r = 0; r < 3; ++r) {
    if (r > 0) out += ',';
    out += R"({"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc)" + std::to_string(r) +
           R"("}}]},"scopeSpans":[)";
    const size_t start = out.size();
    for (int sc = 0; sc < 2; ++sc) {
      if (sc > 0) out += ',';
      out += R"({"scope":{"name":"lib)" + std::to_string(sc) + R"("},"spans":[)";
      // Scope 0 fills up to half of the resource's share and scope 1 up to all of it, both
      // measured from `start`. The size is checked before a span is added, so a scope may
      // overshoot by one span but does not fall short. `i` runs on across scopes and resources,
      // which keeps the IDs unique.
      for (bool firstSpan = true; out.size() - start < perResource * (sc + 1) / 2; firstSpan = false, ++i) {
        if (!firstSpan) out += ',';
        out += R"({"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":")" + Hex(SpanID(i)) +
               R"(","name":"GET /users/)" + std::to_string(i) +
               R"(","kind":2,"startTimeUnixNano":"1000","endTimeUnixNano":"2000",)"
               R"("attributes":[{"key":"http.method","value":{"stringValue":"GET"}}]})";
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}";
  spans = i - first;
  return out;
}

// The same in the protobuf form, with `pad` bytes of attribute per span.
std::string BigProtoBody(size_t bytes, uint64_t first, size_t pad, uint64_t& spans) {
  kelotlp::v1::ExportTraceServiceRequest req;
  uint64_t i = first;
  size_t size = 0;
  for (int r = 0; r < 3; ++r) {
    auto* rs = req.add_resource_spans();
    auto* attr = rs->mutable_resource()->add_attributes();
    attr->set_key("service.name");
    attr->mutable_value()->set_string_value("svc" + std::to_string(r));
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("lib");
    // `size` is not reset between resources; the bound rises instead, by a third of `bytes` each
    // time. It counts spans only, so the serialized body, with its resource and scope framing, is
    // larger still.
    for (; size < bytes * (r + 1) / 3; ++i) {
      auto* sp = ss->add_spans();
      sp->set_trace_id(std::string(16, '\x01'));
      sp->set_span_id(SpanID(i));
      sp->set_name("GET /users");
      auto* a = sp->add_attributes();
      a->set_key("pad");
      a->mutable_value()->set_string_value(std::string(pad, 'p'));
      // One byte of tag and two of length, which holds for spans of 128 to 16383 bytes. A pad of
      // 200 makes a span of 254 bytes, counted as 257; a pad of 100 makes 151, counted as 154.
      size += sp->ByteSizeLong() + 3;  // its tag and length
    }
  }
  spans = i - first;
  return req.SerializeAsString();
}

// The IDs of numbers `first` up to but not including `first + n`, each once.
std::multiset<std::string> IDs(uint64_t first, uint64_t n) {
  std::multiset<std::string> out;
  for (uint64_t i = first; i < first + n; ++i) out.insert(SpanID(i));
  return out;
}

// An OTLP/HTTP body larger than spanhub's 4 MiB request limit reaches it
// whole, in requests that fit.
TEST_F(ModuleTest, ABodyLargerThanThePeersLimitArrivesInRequestsThatFit) {
  uint64_t spans = 0;
  const std::string body = BigJSONBody(13 << 20, 0, spans);
  ASSERT_GE(body.size(), size_t{13} << 20);
  const auto a = mod_->HandleHTTP("/v1/traces", "application/json", body);
  ASSERT_EQ(a.status, 200) << a.body;
  // Waits until each span is accounted for as sent or failed, so a failure shows in the checks
  // below at once and not as a timeout here.
  ASSERT_TRUE(util::Eventually([&] { return tel_.sentSpans.load() + tel_.sendFailedSpans.load() == spans; },
                               std::chrono::seconds(60)));
  // Equal multisets mean that cutting the body neither lost nor repeated a span.
  EXPECT_EQ(spanhub_.SpanIDs(), IDs(0, spans));
  EXPECT_LE(spanhub_.Largest(), 4194304u);
  EXPECT_GT(spanhub_.Count(), 1u);
  EXPECT_EQ(tel_.sentSpans.load(), spans);
  EXPECT_EQ(tel_.sendFailedSpans.load(), 0u);
}

// Ten such bodies hold no consumer: a small trace sent after them arrives
// at once, not after their retries.
TEST_F(ModuleTest, ASmallTraceIsNotHeldByLargeBodiesBeforeIt) {
  uint64_t total = 0;
  for (int n = 0; n < 10; ++n) {
    uint64_t spans = 0;
    // `total` is the first number of this body, so the IDs of all ten bodies form one unbroken
    // range from 0, which IDs(0, total) rebuilds below.
    const std::string body = BigProtoBody(13 << 20, total, 200, spans);
    ASSERT_GE(body.size(), size_t{13} << 20);
    ASSERT_EQ(mod_->HandleHTTP("/v1/traces", "application/x-protobuf", body).status, 200);
    total += spans;
  }
  const char* small =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"s"}}]},
    "scopeSpans":[{"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"ffffffffffffffff","name":"small"}]}]}]})";
  ASSERT_EQ(mod_->HandleHTTP("/v1/traces", "application/json", small).status, 200);
  // The raw form of the small trace's "ffffffffffffffff", far above any number the large bodies
  // reach.
  const std::string id(8, '\xff');
  EXPECT_TRUE(util::Eventually([&] { return spanhub_.Has(id); }, std::chrono::seconds(30)));
  ASSERT_TRUE(util::Eventually([&] { return tel_.sentSpans.load() == total + 1; }, std::chrono::seconds(60)));
  auto want = IDs(0, total);
  want.insert(id);
  EXPECT_EQ(spanhub_.SpanIDs(), want);
}

// A peer whose limit is below the one the exporter cuts to.
class SmallPeerTest : public ModuleTest {
 protected:
  int PeerMaxBytes() const override { return 1 << 20; }
};

// A refusal of a request's size is never retried: the request is cut to
// the limit the refusal names and sent on at once; a span larger than that
// limit by itself is dropped and counted, the others arrive.
TEST_F(SmallPeerTest, ASizeRefusalCutsTheRequestAndDropsOnlyASpanThatCannotFit) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  uint64_t spans = 0;
  std::string body = BigProtoBody(3 << 20, 0, 100, spans);
  kelotlp::v1::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(body));
  // The span goes into the middle resource, so there are ordinary spans before and after it that
  // must survive its loss. Its 2 MiB name alone is over the peer's 1 MiB.
  auto* huge = req.mutable_resource_spans(1)->mutable_scope_spans(0)->add_spans();
  // The number lies far beyond the count of ordinary spans, so its ID would stand out in SpanIDs()
  // if it ever arrived.
  huge->set_span_id(SpanID(1u << 30));
  huge->set_name(std::string(2 << 20, 'x'));
  body = req.SerializeAsString();
  ASSERT_EQ(mod_->HandleHTTP("/v1/traces", "application/x-protobuf", body).status, 200);
  // The + 1 is the huge span, which is not part of `spans`.
  ASSERT_TRUE(util::Eventually([&] { return tel_.sentSpans.load() + tel_.sendFailedSpans.load() == spans + 1; },
                               std::chrono::seconds(30)));
  EXPECT_EQ(tel_.sendFailedSpans.load(), 1u);
  EXPECT_EQ(spanhub_.SpanIDs(), IDs(0, spans));
  EXPECT_LE(spanhub_.Largest(), size_t{1} << 20);
  // One line for the span lost, none for a retry.
  const auto logged = rec->Messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Exporting failed. Dropping data."), 1) << logged.size();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Exporting failed. Will retry the request after interval."), 0);
  // The limit learned is kept: a later body is cut before it is sent.
  uint64_t more = 0;
  ASSERT_EQ(mod_->HandleHTTP("/v1/traces", "application/x-protobuf", BigProtoBody(3 << 20, spans, 100, more)).status,
            200);
  // The counter runs on from the first body, hence the sum; the dropped span is not in it.
  ASSERT_TRUE(util::Eventually([&] { return tel_.sentSpans.load() == spans + more; }, std::chrono::seconds(30)));
  EXPECT_EQ(spanhub_.SpanIDs(), IDs(0, spans + more));
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::otlp
