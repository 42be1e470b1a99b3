/*
 * Checks the path of an OTLP trace request from its wire bytes to converted spans, and the older
 * decoder behind DecodeOpenTelemetry. The first tests convert single spans through Convert. The
 * receiver tests build serialized requests with Request, pass them in through ExportForTest,
 * ServeHTTP or a real gRPC call, and read the resulting payloads from a channel. Spans appear in a
 * payload only once Decode has run, so tests call it before they look at chunks. The meta hook and
 * the metrics client are global state, which the tests that replace them put back.
 */
#include "pkg/trace/api/otlp.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "pkg/trace/api/opentelemetry.h"
#include "pkg/trace/api/otlp/otlp_internal.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::api {
namespace {

otlppb::KeyValue KV(const std::string& k, const std::string& v) {
  otlppb::KeyValue kv;
  kv.set_key(k);
  kv.mutable_value()->set_string_value(v);
  return kv;
}

std::string Meta(const pb::Span& s, std::string_view k) {
  const std::string* v = s.Meta ? s.Meta->Find(k) : nullptr;
  return v ? *v : "<none>";
}

// The conversion of a span given as libprotobuf's message.
pb::SpanPtr Convert(const std::vector<std::pair<std::string, std::string>>& rattr,
                    const otlppb::InstrumentationLibrary& lib, const otlppb::Span& in) {
  // Two steps: the message is first laid out as an OTLPSpan, the form OTLPConvertSpan takes. Tests
  // can so describe their spans with the generated setters.
  OTLPSpan v(std::pmr::new_delete_resource());
  OTLPViewOf(in, v);
  return OTLPConvertSpan(rattr, OTLPLibrary{lib.name(), lib.version()}, v);
}

// Each row checks how kind, library and attributes pick three fields. Name is the library name, or
// "opentelemetry" when it is empty, then a dot and the kind. Resource comes from the HTTP method
// and route or from the messaging operation and destination; the other rows fall back to the
// span's own name.
TEST(OTLPConvertSpan, Cases) {
  struct Case {
    const char* name;
    // A plain int, so that a row can hold 7, which is no declared kind; the cast below passes it
    // on and the conversion has to answer "unknown".
    int kind;
    const char* lib;
    std::vector<std::pair<std::string, std::string>> attrs;
    const char* wantName;
    const char* wantType;
    const char* wantResource;
  } cases[] = {
      {"server with a route", 2, "barlib", {{"http.method", "GET"}, {"http.route", "/users"}}, "barlib.server", "web",
       "GET /users"},
      {"method alone", 2, "", {{"http.method", "GET"}}, "opentelemetry.server", "web", "GET"},
      {"redis client", 3, "lib", {{"db.system", "redis"}}, "lib.client", "cache", "span-name"},
      {"postgres client", 3, "lib", {{"db.system", "postgresql"}}, "lib.client", "db", "span-name"},
      {"plain client", 3, "lib", {}, "lib.client", "http", "span-name"},
      {"messaging", 4, "lib", {{"messaging.operation", "send"}, {"messaging.destination", "q"}}, "lib.producer",
       "custom", "send q"},
      {"unknown kind", 7, "lib", {}, "lib.unknown", "custom", "span-name"},
  };
  for (const auto& c : cases) {
    otlppb::Span in;
    in.set_name("span-name");
    in.set_kind(static_cast<otlppb::Span_SpanKind>(c.kind));
    for (const auto& [k, v] : c.attrs) *in.add_attributes() = KV(k, v);
    otlppb::InstrumentationLibrary lib;
    lib.set_name(c.lib);
    auto s = Convert({{"service.name", "svc"}}, lib, in);
    EXPECT_EQ(s->Name, c.wantName) << c.name;
    EXPECT_EQ(s->Type, c.wantType) << c.name;
    EXPECT_EQ(s->Resource, c.wantResource) << c.name;
    EXPECT_EQ(s->Service, "svc") << c.name;
  }
}

TEST(OTLPConvertSpan, IdentifiersErrorsAndAttributes) {
  otlppb::Span in;
  // The length is given because the bytes contain NULs, which would otherwise end the string
  // early. The last eight bytes, 00 00 00 00 00 00 01 02, become TraceID 0x0102, while the
  // "otlp.trace_id" meta keeps all sixteen as hex.
  std::string tid("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\x00\x00\x00\x01\x02", 16);
  in.set_trace_id(tid);
  in.set_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8));
  in.set_parent_span_id("abcd");  // too short: 0
  in.set_start_time_unix_nano(100);
  // The end lies before the start, and the difference stays signed: 50 - 100 gives a Duration of
  // -50, not 0 or a huge unsigned number.
  in.set_end_time_unix_nano(50);
  in.mutable_status()->set_code(otlppb::Status::STATUS_CODE_ERROR);
  auto* ev = in.add_events();
  // With a capital E on purpose of the check below: the event still supplies "error.msg" from its
  // "exception.message" attribute.
  ev->set_name("Exception");
  *ev->add_attributes() = KV("exception.message", "boom");
  otlppb::KeyValue n;
  n.set_key("n");
  n.mutable_value()->set_int_value(7);
  *in.add_attributes() = n;
  otlppb::KeyValue arr;
  arr.set_key("arr");
  // An array with the single double 2.5 is expected as "2.50", with two decimals and no brackets.
  arr.mutable_value()->mutable_array_value()->add_values()->set_double_value(2.5);
  *in.add_attributes() = arr;
  auto s = Convert({{"deployment.environment", "prod"}, {"service.version", "1.2"}}, {}, in);
  EXPECT_EQ(s->TraceID, 0x0102u);
  EXPECT_EQ(s->SpanID, 7u);
  EXPECT_EQ(s->ParentID, 0u);
  EXPECT_EQ(s->Duration, -50);
  EXPECT_EQ(Meta(*s, "otlp.trace_id"), "01020304050607080000000000000102");
  EXPECT_EQ(s->Error, 1);
  EXPECT_EQ(Meta(*s, "error.msg"), "boom");
  EXPECT_EQ(Meta(*s, "arr"), "2.50");
  // Numeric attributes go to Metrics and not to Meta, so "n" has to be missing here and be 7.0
  // there.
  EXPECT_EQ(Meta(*s, "n"), "<none>");
  EXPECT_EQ(*s->Metrics->Find("n"), 7.0);
  // The resource attributes "deployment.environment" and "service.version" are stored under the
  // shorter keys "env" and "version".
  EXPECT_EQ(Meta(*s, "env"), "prod");
  EXPECT_EQ(Meta(*s, "version"), "1.2");
  EXPECT_EQ(Meta(*s, "events"), R"([{"name":"Exception","attributes":{"exception.message":"boom"}}])");
  // Status OK keeps Error 0 even with exception events.
  in.mutable_status()->set_code(otlppb::Status::STATUS_CODE_OK);
  EXPECT_EQ(Convert({}, {}, in)->Error, 0);
}

// The header lookup depends on case. gRPC metadata keys are lower case, so that request gets only
// its endpoint_version tag, while the capitalised HTTP header also gives "lang:go".
TEST(OTLPTagsFromHeaders, LowerCaseGRPCMetadataMatchesNothing) {
  HeaderMap h{{"zephrel-meta-lang", {"go"}}};
  EXPECT_EQ(OTLPTagsFromHeaders(h, "grpc"), std::vector<std::string>{"endpoint_version:opentelemetry_grpc_v1"});
  HeaderMap http{{"Zephrel-Meta-Lang", {"go"}}};
  EXPECT_EQ(OTLPTagsFromHeaders(http, "http"),
            (std::vector<std::string>{"endpoint_version:opentelemetry_http_v1", "lang:go"}));
}

// Two spans per trace, a trace's spans one after the other or, when
// interleaved, the traces' first spans and then their second ones.
std::string Request(int resources, int traces, bool interleaved = false) {
  // Every resource repeats the same trace and span IDs and differs only in service.name, so a test
  // with two resources also shows that equal trace IDs are not merged across payloads.
  otlppb::ExportTraceServiceRequest req;
  for (int r = 0; r < resources; ++r) {
    auto* rs = req.add_resource_spans();
    *rs->mutable_resource()->add_attributes() = KV("service.name", "svc" + std::to_string(r));
    auto* ils = rs->add_instrumentation_library_spans();
    for (int n = 0; n < 2 * traces; ++n) {
      // Here t is the trace and i the span's place in it. With three traces, n = 0..5 gives t =
      // 0,0,1,1,2,2 in the grouped layout and 0,1,2,0,1,2 in the interleaved one, where i is
      // 0,0,0,1,1,1.
      const int t = interleaved ? n % traces : n / 2;
      const int i = interleaved ? n / traces : n % 2;
      {
        auto* s = ils->add_spans();
        // The number sits in the last byte, where a big-endian ID has its lowest digits, and
        // starts at 1 so that no ID is zero. Both values must fit in one byte: trace 2, span 1
        // gets span ID 10 * 2 + 1 + 1 = 22.
        s->set_trace_id(std::string(15, '\0') + static_cast<char>(t + 1));
        s->set_span_id(std::string(7, '\0') + static_cast<char>(10 * t + i + 1));
        s->set_name("op");
      }
    }
  }
  return req.SerializeAsString();
}

TEST(OTLPReceiver, OnePayloadPerResourceAndOneChunkPerTrace) {
  util::Chan<std::unique_ptr<Payload>> in(10);
  OTLPReceiver r(&in, nullptr);
  for (bool interleaved : {false, true}) {
    // Two resources with three traces each must give two payloads of three chunks with two spans,
    // whichever way the spans are ordered.
    ASSERT_TRUE(r.ExportForTest(Request(2, 3, interleaved), std::chrono::milliseconds(100)));
    ASSERT_EQ(in.Len(), 2u);
    auto p = in.TryRecv();
    ASSERT_TRUE(p.has_value());
    // The worker that takes a payload converts its spans.
    EXPECT_EQ((*p)->Chunks(), 0u);
    // Decode returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE((*p)->Decode());
    ASSERT_EQ((*p)->Chunks(), 3u);
    // Chunks follow the order in which their traces first appear, so chunk i holds trace i + 1 in
    // both layouts.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*p)->Chunk(i)->Priority, 1);
      ASSERT_EQ((*p)->Chunk(i)->Spans.size(), 2u) << interleaved;
      EXPECT_EQ((*p)->Chunk(i)->Spans[0]->TraceID, i + 1) << interleaved;
      EXPECT_EQ((*p)->Chunk(i)->Spans[1]->TraceID, i + 1) << interleaved;
      EXPECT_LT((*p)->Chunk(i)->Spans[0]->SpanID, (*p)->Chunk(i)->Spans[1]->SpanID);  // request order
    }
    EXPECT_EQ((*p)->TracerPayload->TracerVersion, "otlp-");
    // Drops the second payload, so the next round starts from an empty channel and its length
    // check of 2 holds.
    while (in.TryRecv()) {
    }
  }
}

// A request whose payloads do not all fit before its deadline puts none on
// the queue: the exporter's retry then sends them once, not twice.
TEST(OTLPReceiver, AllPayloadsOfARequestOrNone) {
  // Three slots with two taken leave room for one payload, but the request needs two. The export
  // waits out its 50 ms and the length stays 2. After one receive there are two free slots, and
  // the same request fills the channel to 3.
  util::Chan<std::unique_ptr<Payload>> in(3);
  OTLPReceiver r(&in, nullptr);
  ASSERT_TRUE(in.TrySend(std::make_unique<Payload>()));
  ASSERT_TRUE(in.TrySend(std::make_unique<Payload>()));
  EXPECT_FALSE(r.ExportForTest(Request(2, 1), std::chrono::milliseconds(50)));
  EXPECT_EQ(in.Len(), 2u);
  (void)in.TryRecv();
  EXPECT_TRUE(r.ExportForTest(Request(2, 1), std::chrono::milliseconds(50)));
  EXPECT_EQ(in.Len(), 3u);
  // The channel is closed while it is still full; the export then has to report false.
  in.Close();
  EXPECT_FALSE(r.ExportForTest(Request(1, 1), std::chrono::milliseconds(50)));
}

TEST(OTLPReceiver, CardFilterRunsOnConvertedSpans) {
  // The hook is global and sees each key and value on its way into Meta. It must stay set until
  // Decode returns, because the spans are converted there and not in ExportForTest.
  pb::SetMetaHook([](std::string_view k, std::string_view v) { return k == "card" ? std::string("?") : std::string(v); });
  util::Chan<std::unique_ptr<Payload>> in(10);
  OTLPReceiver r(&in, nullptr);
  otlppb::ExportTraceServiceRequest req;
  auto* s = req.add_resource_spans()->add_instrumentation_library_spans()->add_spans();
  *s->add_attributes() = KV("card", "4111 1111 1111 1111");
  ASSERT_TRUE(r.ExportForTest(req.SerializeAsString(), std::chrono::milliseconds(50)));
  auto p = in.TryRecv();
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE((*p)->Decode());
  pb::SetMetaHook(nullptr);
  EXPECT_EQ(Meta(*(*p)->Chunk(0)->Spans[0], "card"), "?");
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The one deflate call must finish the whole stream, so the buffer needs room for the gzip
  // framing even when a short input does not shrink. The string is cut to total_out afterwards.
  std::string out(in.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(OTLPReceiver, ServeHTTP) {
  util::Chan<std::unique_ptr<Payload>> in(10);
  config::OTLP cfg;
  // The limit is already reached at exactly 1000 bytes. The body of 1000 'x' tests it and not the
  // parser: 0x78 reads as field 15 with a varint, so the bytes are 500 well-formed unknown fields.
  cfg.MaxRequestBytes = 1000;
  OTLPReceiver r(&in, &cfg);
  // Without a Content-Type the body is read as JSON. "gzip" is matched by case, and an empty body
  // is no gzip stream. The bytes 0a ff 01 announce a field of 255 bytes with none following. In
  // the nested rows the outer object counts as a level: 99 brackets make 100, which passes, and
  // 100 make 101.
  struct Case {
    HeaderMap h;
    std::string body;
    int status;
  } cases[] = {
      {{{"Content-Type", {"application/x-protobuf"}}}, Request(1, 1), 200},
      {{{"Content-Type", {"application/x-protobuf"}}, {"Content-Encoding", {"gzip"}}}, Gzip(Request(1, 1)), 200},
      {{{"Content-Type", {"application/x-protobuf"}}, {"Content-Encoding", {"gzip"}}}, "", 400},
      {{{"Content-Type", {"application/x-protobuf"}}, {"Content-Encoding", {"GZIP"}}}, Gzip(Request(1, 1)), 400},
      {{{"Content-Type", {"application/x-protobuf"}}}, "\x0a\xff\x01", 400},
      {{}, R"({"resource_spans": []})", 200},
      {{}, "{", 400},
      {{{"Content-Type", {"application/x-protobuf"}}}, std::string(1000, 'x'), 400},
      // nested past 100 levels: refused before libprotobuf reads it (which takes 99)
      {{}, R"({"resource_spans":)" + std::string(99, '[') + std::string(99, ']') + "}", 200},
      {{}, R"({"resource_spans":)" + std::string(100, '[') + std::string(100, ']') + "}", 400},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.ServeHTTP(cases[i].h, cases[i].body).status, cases[i].status) << i;
  }
  EXPECT_EQ(in.Len(), 2u);  // the two with spans: the empty and the nested lists carry none
}

// Each payload of a request carries the container tags of its container
// ID; over gRPC the lower-case metadata never names one.
TEST(OTLPReceiver, ContainerTags) {
  util::Chan<std::unique_ptr<Payload>> in(10);
  OTLPReceiver r(&in, nullptr);
  std::vector<std::string> asked;
  // Has to be set before the first request, since the receiver hands the function to its backend
  // when that is created. An empty result, as for "c2", leaves the payload without Tags.
  r.SetContainerTags([&](const std::string& id) {
    asked.push_back(id);
    return id == "c1" ? std::string("image_name:redis,short_image:redis") : std::string();
  });
  const HeaderMap proto{{"Content-Type", {"application/x-protobuf"}}};
  auto with = [&](const char* id) {
    HeaderMap h = proto;
    h["Zephrel-Container-ID"] = {id};
    return h;
  };
  ASSERT_EQ(r.ServeHTTP(with("c1"), Request(2, 1)).status, 200);
  ASSERT_EQ(r.ServeHTTP(with("c2"), Request(1, 1)).status, 200);
  ASSERT_EQ(r.ServeHTTP(proto, Request(1, 1)).status, 200);
  // One lookup per request, not per payload: the first request makes two payloads but asks for
  // "c1" once, and the request without the header asks for nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(in.Len(), 4u);
  for (int i = 0; i < 2; ++i) {
    auto p = in.TryRecv();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->TracerPayload->ContainerID, "c1");
    ASSERT_TRUE((*p)->TracerPayload->Tags);
    const std::string* t = (*p)->TracerPayload->Tags->Find("_zr.tags.container");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, "image_name:redis,short_image:redis");
  }
  // The channel keeps the order of sending, so after the two payloads of "c1" come the one of "c2"
  // and the one without an ID.
  for (const char* id : {"c2", ""}) {
    auto p = in.TryRecv();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->TracerPayload->ContainerID, id);
    EXPECT_FALSE((*p)->TracerPayload->Tags);
  }
  ASSERT_TRUE(r.ExportForTest(Request(1, 1), std::chrono::milliseconds(50)));
  EXPECT_EQ(asked.size(), 2u);
}

// The counts spanhub sends, kept for a test.
struct CountedMetrics final : metrics::StatsClient {
  // Guards counts, since the gRPC server may count from its own threads while the test reads.
  util::Mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> counts GUARDED_BY(mu);
  // Keeps the name and tags of a count and drops its value and rate; the other metric kinds are
  // accepted and forgotten.
  util::Error Count(std::string_view name, int64_t, const std::vector<std::string>& tags, double) override {
    util::MutexLock l(mu);
    counts.emplace_back(std::string(name), tags);
    return {};
  }
  util::Error Flush() override { return {}; }
  util::Error Gauge(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Timing(std::string_view, std::chrono::nanoseconds, const std::vector<std::string>&, double) override {
    return {};
  }
  bool Counted(std::string_view name) {
    util::MutexLock l(mu);
    return std::any_of(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
  }
  // The tag lists of "zephrel.spanhub.otlp.error".
  std::vector<std::vector<std::string>> Errors() {
    util::MutexLock l(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& [n, t] : counts) {
      if (n == "zephrel.spanhub.otlp.error") out.push_back(t);
    }
    return out;
  }
};

// Binds to port 0, which lets the kernel choose a free port, reads the choice back and closes the
// socket so the server can bind it. A failure gives 0, with which Start opens no server, and the
// test stops at its GRPCPort check.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends the body as raw bytes through a generic stub, so a test can send what no generated message
// would serialize to.
grpc::StatusCode Call(grpc::GenericStub& stub, const std::string& method, const std::string& body) {
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1), resp;
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  grpc::Status st;
  call->Finish(&resp, &st, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  // Blocks until Finish is done, and only then is st filled in. It is the queue's sole operation,
  // so the tag needs no check, and the ten-second deadline bounds the wait.
  cq.Next(&tag, &ok);
  return st.error_code();
}

// Every refused call is counted with its code, also one above the 4 MiB
// limit, which is refused before the request is decoded.
TEST(OTLPReceiver, RefusedCallsAreCounted) {
  auto owned = std::make_unique<CountedMetrics>();
  // The metrics package takes ownership below; this pointer is for reading the counts and must not
  // be used once the previous client is put back.
  CountedMetrics* counted = owned.get();
  auto previous = metrics::SetClientForTest(std::move(owned));
  util::Chan<std::unique_ptr<Payload>> in(10);
  config::OTLP cfg;
  cfg.BindHost = "127.0.0.1";
  cfg.GRPCPort = FreePort();
  // The receiver copies cfg here, so host and port have to be set before this line.
  OTLPReceiver r(&in, &cfg);
  r.Start();
  ASSERT_NE(r.GRPCPort(), 0);
  grpc::ChannelArguments args;
  // Takes away the client's own send limit, so that the refusal of the large body can only come
  // from the server.
  args.SetMaxSendMessageSize(-1);
  grpc::GenericStub stub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(cfg.GRPCPort),
                                                   grpc::InsecureChannelCredentials(), args));
  const std::string route = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  // The first body has 5 MiB, 5,242,880 bytes, against a limit of 4,194,304. The second is small
  // enough but cut short, so it fails in decoding and gets another code.
  struct Case {
    std::string body;
    grpc::StatusCode code;
    const char* reason;
  } cases[] = {
      {"\x0a" + std::string(5 << 20, 'x'), grpc::StatusCode::RESOURCE_EXHAUSTED, "reason:grpc_resource_exhausted"},
      {"\x0a\xff\x01", grpc::StatusCode::INTERNAL, "reason:grpc_internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(stub, route, c.body), c.code) << c.reason;
  }
  EXPECT_EQ(Call(stub, route, Request(1, 1)), grpc::StatusCode::OK);
  r.Stop();
  const auto errors = counted->Errors();
  // The accepted call adds no error. Call waits for each answer, so the errors are in the order of
  // the cases.
  ASSERT_EQ(errors.size(), 2u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], (std::vector<std::string>{"endpoint_version:opentelemetry_grpc_v1", cases[i].reason}));
  }
  EXPECT_EQ(in.Len(), 1u);
  // Request durations go to the timing set: a count, a maximum and an
  // average per window.
  (void)r.ServeHTTP({}, R"({"resource_spans": []})");
  // Report turns the gathered durations into metrics, so it must run after both protocols have
  // served a request and before the counting client is replaced.
  timing::Default().Report();
  EXPECT_TRUE(counted->Counted("zephrel.spanhub.otlp.process_grpc_request_ms.count"));
  EXPECT_TRUE(counted->Counted("zephrel.spanhub.otlp.process_http_request_ms.count"));
  metrics::SetClientForTest(std::move(previous));
}

namespace ot = kel::opentelemetry::proto;

// Three libraries give three traces, in request order. The HTTP span's parent is 5, the ID of the
// express span, which takes over its status code even though it comes later in the request. The
// account ID set on the Lambda span shows up on the express span too.
TEST(OpenTelemetry, MappingRules) {
  ot::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* http = rs->add_instrumentation_library_spans();
  http->mutable_instrumentation_library()->set_name("@opentelemetry/instrumentation-http");
  auto* h = http->add_spans();
  h->set_parent_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8));
  h->set_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8));
  auto* ha = h->add_attributes();
  ha->set_key("http.status_code");
  ha->mutable_value()->set_int_value(503);
  auto* lambda = rs->add_instrumentation_library_spans();
  lambda->mutable_instrumentation_library()->set_name("@opentelemetry/instrumentation-aws-lambda");
  auto* l = lambda->add_spans();
  l->set_parent_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
  auto* acc = l->add_attributes();
  acc->set_key("cloud.account.id");
  acc->mutable_value()->set_string_value("123");
  auto* other = rs->add_instrumentation_library_spans();
  other->mutable_instrumentation_library()->set_name("express");
  auto* o = other->add_spans();
  o->set_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8));
  o->set_parent_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8));
  // Starts with bytes that are not zero to show that the first eight are ignored: TraceID has to
  // be 2.
  o->set_trace_id(std::string("\xff\x41\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02", 16));
  auto* d = o->add_attributes();
  d->set_key("ratio");
  // This decoder writes doubles with six decimals, "0.250000", unlike the two decimals expected
  // from OTLPConvertSpan.
  d->mutable_value()->set_double_value(0.25);
  auto traces = DecodeOpenTelemetry(req.SerializeAsString());
  ASSERT_TRUE(traces.has_value());
  ASSERT_EQ(traces->size(), 3u);
  EXPECT_TRUE((*traces)[0].empty());  // the HTTP span was folded into the express span
  ASSERT_EQ((*traces)[1].size(), 1u);
  EXPECT_EQ((*traces)[1][0]->ParentID, 0u);  // Lambda spans stay roots
  const pb::Span& ex = *(*traces)[2][0];
  EXPECT_EQ(Meta(ex, "aws.account.id"), "123");
  EXPECT_EQ(Meta(ex, "source"), "openTelemetry");
  EXPECT_EQ(Meta(ex, "instrumentation_library"), "express");
  EXPECT_EQ(Meta(ex, "ratio"), "0.250000");
  EXPECT_EQ(Meta(ex, "http.status_code"), "503");
  // Error holds the status code itself here, not the 1 that OTLPConvertSpan sets.
  EXPECT_EQ(ex.Error, 503);
  EXPECT_EQ(*ex.Metrics->Find("http.status_code"), 503.0);
  // Identifiers by their last 8 bytes, big-endian: distinct and ordered.
  EXPECT_EQ(ex.TraceID, 2u);
  EXPECT_EQ(ex.SpanID, 5u);
  EXPECT_EQ(ex.ParentID, 3u);
  EXPECT_FALSE(DecodeOpenTelemetry("\x0a\xff\x01").has_value());
  // Zero bytes are a valid protobuf message with no fields, so the result is an empty list and not
  // an error.
  auto empty = DecodeOpenTelemetry("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kelvane::trace::api
