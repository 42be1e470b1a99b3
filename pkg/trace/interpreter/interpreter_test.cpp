/*
 * Checks the interpreters one by one and then through the engine, on small hand-built spans. The
 * helpers build a span from a list of meta pairs and read a value back in a form that tells a
 * missing key from an empty one. The direct tests keep a Config in a local variable, because an
 * interpreter holds a reference to it and not a copy. The engine tests go from a trace to its
 * result and look at order, grouping and the written values. Expected strings are spelled out in
 * full, so a change to a name or URN format shows up here first.
 */
#include "pkg/trace/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace kelvane::trace::interpreter {
namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// Builds a span with fixed TraceID and Start. Start is 1,999,999 ns, just short of 2 ms, so a
// CreateTime of 1 proves that the conversion truncates and does not round.
pb::SpanPtr MakeSpan(uint64_t id, const KV& meta, std::string type = "", std::string service = "svc") {
  auto s = std::make_unique<pb::Span>();
  s->Service = std::move(service);
  s->Name = "op";
  s->TraceID = 9;
  s->SpanID = id;
  s->Type = std::move(type);
  s->Start = 1'999'999;
  // An empty list leaves Meta unset instead of creating an empty map, which lets MakeSpan(7, {})
  // cover spans that arrive without any meta map.
  if (meta.size() > 0) {
    s->Meta.emplace();
    for (const auto& [k, v] : meta) s->Meta->Set(k, v);
  }
  // release() gives up the unique_ptr's ownership, so the span is not deleted on return while the
  // SpanPtr points to it.
  return pb::SpanPtr(s.release());
}

// Gives "<absent>" both for a missing key and for a span without a meta map. An empty value comes
// back as "", so tests can tell "written as empty" from "not written".
std::string M(const pb::Span& s, std::string_view key) {
  const std::string* v = s.Meta ? s.Meta->Find(key) : nullptr;
  return v ? *v : "<absent>";
}

// Reduces a trace to its span IDs, so that one comparison covers which spans survived and in what
// order.
std::vector<uint64_t> IDs(const pb::Trace& t) {
  std::vector<uint64_t> ids;
  for (const auto& s : t) ids.push_back(s->SpanID);
  return ids;
}

// The three keys that extraction requires. "span.starttime" is left out on purpose here, so the
// creation time has to come from Start.
const KV kProcess = {{"span.hostname", "h1"}, {"span.pid", "42"}, {"span.kind", "server"}};

// Each failing case lacks one required key or holds one number that does not parse.
// "span.starttime" is optional: without it CreateTime comes from Start (1), with it the value is
// taken as it stands (77). An empty "span.kind" still counts as present.
TEST(MetadataTest, ExtractionAndErrors) {
  struct Case {
    KV meta;
    std::string err;  // empty: extracted
    int64_t created;
  } cases[] = {
      {{{"span.hostname", "h"}, {"span.pid", "42"}, {"span.kind", ""}}, "", 1},
      {{{"span.hostname", "h"}, {"span.pid", "-7"}, {"span.kind", "k"}, {"span.starttime", "77"}}, "", 77},
      {{{"span.pid", "42"}, {"span.kind", "k"}}, "field [span.hostname] not found in Span", 0},
      {{{"span.hostname", "h"}, {"span.kind", "k"}}, "field [span.pid] not found in Span", 0},
      {{{"span.hostname", "h"}, {"span.pid", "abc"}, {"span.kind", "k"}}, "invalid syntax", 0},
      {{{"span.hostname", "h"}, {"span.pid", "4 2"}, {"span.kind", "k"}}, "invalid syntax", 0},
      {{{"span.hostname", "h"}, {"span.pid", "42"}}, "field [span.kind] not found in Span", 0},
      {{{"span.hostname", "h"}, {"span.pid", "42"}, {"span.kind", "k"}, {"span.starttime", "x"}}, "invalid syntax", 0},
  };
  for (const auto& c : cases) {
    auto s = MakeSpan(1, c.meta, "web");
    auto m = ExtractSpanMetadata(*s);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->CreateTime, c.created);
      EXPECT_EQ(m->Hostname, "h");
      EXPECT_EQ(m->Type, "web");
      EXPECT_TRUE(m->ServiceName.empty());
    } else {
      ASSERT_FALSE(m);
      // Looks for the expected text inside the message rather than comparing the whole, so a parse
      // error may carry more detail around "invalid syntax".
      EXPECT_NE(m.error().message().find(c.err), std::string::npos) << m.error().message();
    }
  }
  // Division truncates toward zero: -1,999,999 / 1,000,000 gives -1, where rounding down would
  // give -2.
  auto neg = MakeSpan(1, kProcess);
  neg->Start = -1'999'999;
  EXPECT_EQ(ExtractSpanMetadata(*neg)->CreateTime, -1);
  // A leading plus sign is accepted in a PID, unlike the inner space of "4 2" in the table above.
  auto pid = MakeSpan(1, {{"span.hostname", "h"}, {"span.pid", "+42"}, {"span.kind", "k"}});
  EXPECT_EQ(ExtractSpanMetadata(*pid)->PID, 42);
}

// Mixes every route in one trace. Spans 3 and 5 carry full process metadata and go by type, 1, 4
// and 6 are grouped by source, 7 has neither and gets the default names, and 2 is already
// interpreted. Span 1 has a "span.pid" that does not parse, so it counts as having no metadata and
// falls through to its source.
TEST(EngineTest, RoutingOrderAndCopies) {
  SpanInterpreterEngine engine(Config{});
  pb::Trace in;
  in.push_back(
      MakeSpan(1, {{"span.hostname", "h1"}, {"span.pid", "abc"}, {"span.kind", "client"}, {"source", "traefik"}}));
  // The URN is present but empty. Presence alone marks a span as interpreted, so this one must
  // come out exactly as it went in.
  in.push_back(MakeSpan(2, {{"span.serviceURN", ""}}));  // already interpreted
  in.push_back(
      MakeSpan(3, {{"span.hostname", "h1"}, {"span.pid", "42"}, {"span.kind", "k"}, {"db.type", "postgres"}}, "sql"));
  in.push_back(MakeSpan(4, {{"source", "nobody"}}));
  in.push_back(
      MakeSpan(5, {{"span.hostname", "h1"}, {"span.pid", "42"}, {"span.kind", "k"}, {"source", "traefik"}}, "web"));
  in.push_back(MakeSpan(6, {{"source", "openTelemetry"}, {"instrumentation_library", "unknown"}}));
  in.push_back(MakeSpan(7, {}));
  // Copies the span values, not the pointers. Comparing pointers later could not reveal a change
  // made to the input through them.
  std::vector<pb::Span> before;
  for (const auto& s : in) before.push_back(*s);

  pb::Trace out = engine.Interpret(in);
  // Ungrouped spans in order, then the groups: Traefik's interpreted, a
  // source without an interpreter (an unknown OpenTelemetry library too)
  // kept as the default interpreter left it, never dropped.
  EXPECT_EQ(IDs(out), (std::vector<uint64_t>{2, 3, 5, 7, 1, 4, 6}));
  for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(*in[i], before[i]) << "input span " << i << " changed";
  // Compares addresses pairwise, since a result that shared a span with the input would still pass
  // the value comparison above.
  for (const auto& s : out) {
    for (const auto& i : in) EXPECT_NE(s.get(), i.get());
  }
  EXPECT_EQ(*out[0], before[1]);                          // passes unchanged
  EXPECT_EQ(M(*out[1], "span.serviceType"), "postgres");  // sql
  EXPECT_EQ(M(*out[1], "span.serviceInstanceURN"), "<absent>");
  EXPECT_EQ(M(*out[2], "span.serviceType"), "service");  // metadata wins over "source"
  EXPECT_EQ(M(*out[2], "span.serviceInstanceURN"), "urn:service-instance:/svc:/h1:42:1");
  EXPECT_EQ(M(*out[3], "span.serviceURN"), "urn:service:/svc");  // default only
  EXPECT_EQ(M(*out[3], "span.serviceType"), "<absent>");
  EXPECT_EQ(M(*out[4], "span.serviceType"), "traefik");
  EXPECT_EQ(M(*out[5], "span.serviceURN"), "urn:service:/svc");
  EXPECT_EQ(M(*out[6], "span.serviceURN"), "urn:service:/svc");

  EXPECT_TRUE(engine.Interpret(pb::Trace{}).empty());
}

// An unknown type, an empty one and "process" itself must end at the same interpreter. The "jvm"
// language makes this visible, because "java" comes from the process interpreter's language
// mapping.
TEST(EngineTest, TypesWithoutInterpreterGoToProcess) {
  SpanInterpreterEngine engine(Config{});
  for (const char* type : {"web", "", "process"}) {
    pb::Trace in;
    in.push_back(
        MakeSpan(1, {{"span.hostname", "h1"}, {"span.pid", "42"}, {"span.kind", "k"}, {"language", "jvm"}}, type));
    auto out = engine.Interpret(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(M(*out[0], "span.serviceType"), "java") << type;
  }
}

// The order of the name's parts follows the configured identifiers, not the span: with "db.type"
// stored first the name is still "pg:orders:postgres". A missing key adds nothing, not even a
// colon, while a present but empty one adds the colon alone, as in "pg:".
TEST(DefaultInterpreterTest, ServiceNames) {
  struct Case {
    std::vector<std::string> ids;
    KV meta;
    std::string name;
  } cases[] = {
      {{"db.instance"}, {{"db.instance", "orders"}}, "pg:orders"},
      {{"db.instance"}, {}, "pg"},
      {{"db.instance"}, {{"db.instance", ""}}, "pg:"},
      {{}, {{"db.instance", "orders"}}, "pg"},
      {{"db.instance", "db.type"}, {{"db.type", "postgres"}}, "pg:postgres"},
      {{"db.instance", "db.type"}, {{"db.type", "postgres"}, {"db.instance", "orders"}}, "pg:orders:postgres"},
      // Identifiers naming the keys the interpreter writes read what the
      // span came with.
      {{"span.serviceName"}, {{"span.serviceName", "old"}}, "pg:old"},
      {{"span.serviceURN", "db.instance"}, {{"db.instance", "orders"}}, "pg:orders"},
      // Many identifiers present, and long values.
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}},
       "pg:1:2:3:4:5:6:7:8:9"},
      {{"x", "db.instance"}, {{"db.instance", std::string(40, 'o')}}, "pg:" + std::string(40, 'o')},
  };
  for (const auto& c : cases) {
    // The Config has to outlive the interpreter built on the next line, which refers to it; the
    // engine further down takes its own copy.
    Config cfg{c.ids};
    DefaultSpanInterpreter d(cfg);
    auto s = MakeSpan(1, c.meta, "", "pg");
    d.Interpret(*s);
    EXPECT_EQ(M(*s, "span.serviceName"), c.name);
    EXPECT_EQ(M(*s, "span.serviceURN"), "urn:service:/" + c.name);
    // The engine's path, for a span without a URN, names it the same.
    SpanInterpreterEngine engine(cfg);
    pb::Trace t;
    t.push_back(MakeSpan(1, c.meta, "", "pg"));
    // These spans have neither process metadata nor a source, so the engine applies the default
    // interpreter alone and the names can be compared directly. Running in place also covers the
    // path that changes the trace's own records.
    engine.InterpretInPlace(t);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(M(*t[0], "span.serviceName"), c.name);
    EXPECT_EQ(M(*t[0], "span.serviceURN"), "urn:service:/" + c.name);
  }
}

// The language match is exact: "JVM" and even "java" give "process", and a span without the key
// gives "service". An empty language is still a language and gives "process".
TEST(ProcessInterpreterTest, ComponentTypesAndURN) {
  Config cfg;
  ProcessSpanInterpreter p(cfg);
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "service"}, {"jvm", "java"}, {"JVM", "process"}, {"java", "process"}, {"", "process"}};
  for (const auto& [lang, want] : cases) {
    auto s = MakeSpan(1, {{"span.serviceName", "orders"}});
    if (lang) s->Meta->Set("language", lang);
    // ServiceName in the metadata is empty, as the engine leaves it. The "orders" in the expected
    // instance URN can therefore only come from the span's own "span.serviceName".
    SpanMetadata m{"", 77, "h1", 42, "", "k"};
    p.Interpret(SpanWithMeta{*s, m});
    EXPECT_EQ(M(*s, "span.serviceType"), want) << (lang ? lang : "(none)");
    EXPECT_EQ(M(*s, "span.serviceInstanceURN"), "urn:service-instance:/orders:/h1:42:77");
  }
  // A span with no meta map must be handled too. Its missing name leaves an empty place in the
  // URN, and the negative creation time is printed as it is: "urn:service-instance:/:/h:1:-5".
  auto s = MakeSpan(1, {});
  SpanMetadata m{"", -5, "h", 1, "", ""};
  p.Interpret(SpanWithMeta{*s, m});
  EXPECT_EQ(M(*s, "span.serviceInstanceURN"), "urn:service-instance:/:/h:1:-5");
}

// The fallback "database" is for a missing "db.type" only. An empty value is copied as it stands,
// so the service type becomes empty too.
TEST(SQLInterpreterTest, Types) {
  Config cfg;
  SQLSpanInterpreter q(cfg);
  SpanMetadata m;
  auto a = MakeSpan(1, {{"db.type", ""}});
  q.Interpret(SpanWithMeta{*a, m});
  EXPECT_EQ(M(*a, "span.serviceType"), "");
  auto b = MakeSpan(1, {});
  q.Interpret(SpanWithMeta{*b, m});
  EXPECT_EQ(M(*b, "span.serviceType"), "database");
}

// A text without an authority, such as "/only/a/path" or plain "orders", is a valid URL with an
// empty host, not an error.
TEST(TraefikTest, URLHosts) {
  const std::pair<const char*, const char*> ok[] = {{"http://orders:8080/x", "orders"},
                                                    {"http://[::1]:8080/x", "::1"},
                                                    {"http://u:p@orders/x", "orders"},
                                                    {"/only/a/path", ""},
                                                    {"orders", ""}};
  for (const auto& [url, host] : ok) {
    auto h = URLHostname(url);
    ASSERT_TRUE(h) << url << ": " << h.error().message();
    EXPECT_EQ(*h, host) << url;
  }
  // One kind of malformed text each: a missing scheme, a port that is not a number, an unclosed
  // IPv6 bracket, a bad percent escape and a control character.
  for (const char* bad : {":nope", "http://orders:80a/", "http://[::1/x", "http://x/%zz", "http://x/\x01"}) {
    EXPECT_FALSE(URLHostname(bad)) << bad;
  }
}

// Covers the naming of clients by backend first, then a mixed group in which server and client
// spans influence each other.
TEST(TraefikTest, ClientsServersAndParents) {
  Config cfg;
  TraefikInterpreter t(cfg);
  struct Case {
    const char* backend;
    std::string name;
  } names[] = {{"backend-orders", "orders"}, {"backend-", ""}, {"my-backend-x", "my-backend-x"}};
  // "backend-" is removed only at the start of the name: "backend-orders" becomes "orders" and
  // "backend-" becomes empty, while "my-backend-x" stays whole. With no server span in the group,
  // ParentID stays 0.
  for (const auto& c : names) {
    std::vector<pb::SpanPtr> in;
    in.push_back(MakeSpan(1, {{"span.kind", "client"}, {"backend.name", c.backend}, {"http.url", "http://h:1/"}}));
    auto out = t.Interpret(std::move(in));
    EXPECT_EQ(M(*out[0], "span.serviceName"), c.name);
    EXPECT_EQ(M(*out[0], "span.serviceURN"), "urn:service:/" + c.name);
    EXPECT_EQ(M(*out[0], "span.serviceInstanceURN"), "urn:service-instance:/" + c.name + ":/h");
    EXPECT_EQ(M(*out[0], "span.serviceInstanceHost"), "h");
    EXPECT_EQ(out[0]->ParentID, 0u);
  }
  // Client 1 comes before the server and its URL does not parse: it gets no instance URN and no
  // parent, but does not empty the group. Client 3 follows server 2 and takes it as its parent.
  // Without "backend.name" a client keeps the default name "dflt", and a server is named by
  // "http.host".
  std::vector<pb::SpanPtr> in;
  in.push_back(MakeSpan(1, {{"span.kind", "client"}, {"span.serviceName", "dflt"}, {"http.url", ":bad"}}));
  in.push_back(MakeSpan(2, {{"span.kind", "server"}, {"http.host", "shop.example"}}));
  in.push_back(MakeSpan(3, {{"span.kind", "client"}, {"span.serviceName", "dflt"}, {"http.url", "http://b:9/"}}));
  in.push_back(MakeSpan(4, {{"span.kind", "internal"}}));
  auto out = t.Interpret(std::move(in));
  ASSERT_EQ(IDs(out), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(M(*out[0], "span.serviceInstanceURN"), "<absent>");
  EXPECT_EQ(out[0]->ParentID, 0u);
  EXPECT_EQ(out[2]->ParentID, 2u);
  EXPECT_EQ(M(*out[2], "span.serviceInstanceURN"), "urn:service-instance:/dflt:/b");
  EXPECT_EQ(M(*out[1], "span.serviceName"), "shop.example");
  EXPECT_EQ(M(*out[1], "span.serviceURN"), "urn:service:/shop.example");
  // Span 4 is neither client nor server, yet it gets the service type like the others.
  for (const auto& s : out) EXPECT_EQ(M(*s, "span.serviceType"), "traefik");
}

// A class needs both the error flag and a code in range: 404 without Error gives none, and neither
// does 302 with it. 500 checks the lower edge of "5xx".
TEST(ErrorClassTest, Codes) {
  struct Case {
    int32_t error;
    double code;
    std::string want;
  } cases[] = {{1, 404, "4xx"}, {1, 503, "5xx"}, {0, 404, "<absent>"}, {1, 302, "<absent>"}, {1, 500, "5xx"}};
  for (const auto& c : cases) {
    auto s = MakeSpan(1, {});
    s->Error = c.error;
    s->Metrics.emplace();
    // The status code is stored among the metrics, as a double, and not in the meta map.
    s->Metrics->Set("http.status_code", c.code);
    InterpretHTTPError(*s);
    EXPECT_EQ(M(*s, "span.errorClass"), c.want) << c.code;
  }
}

// OpenTelemetry spans through the engine: dispatch, mapping and the
// group that a failing span empties.
pb::SpanPtr Otel(uint64_t id, const char* library, const KV& meta) {
  auto s = MakeSpan(id, meta);
  // An empty list gives a span without a meta map, and the two keys below need one.
  if (!s->Meta) s->Meta.emplace();
  s->Meta->Set("source", "openTelemetry");
  s->Meta->Set("instrumentation_library", library);
  return s;
}

// Both the library name and the service word are matched by exact case, so "S3" and
// "@OpenTelemetry/..." fall back to the plain source key.
TEST(OpenTelemetryTest, Dispatch) {
  struct Case {
    const char* library;
    const char* service;
    std::string key;
  } cases[] = {
      {"@opentelemetry/instrumentation-aws-lambda", "", "openTelemetryLambdaEntry"},
      {"@opentelemetry/instrumentation-http", "", "openTelemetryHttp"},
      {"@opentelemetry/instrumentation-kelvane", "", "openTelemetryKelvane"},
      {"@opentelemetry/instrumentation-aws-sdk", "lambda", "openTelemetryLambda"},
      {"@opentelemetry/instrumentation-aws-sdk", "sqs", "openTelemetrySQS"},
      {"@opentelemetry/instrumentation-aws-sdk", "sns", "openTelemetrySNS"},
      {"@opentelemetry/instrumentation-aws-sdk", "s3", "openTelemetryS3"},
      {"@opentelemetry/instrumentation-aws-sdk", "stepfunctions", "openTelemetryStepFunctions"},
      {"@opentelemetry/instrumentation-aws-sdk", "S3", "openTelemetry"},
      {"@OpenTelemetry/instrumentation-http", "", "openTelemetry"},
  };
  auto interpreters = NewOpenTelemetryInterpreters(Config{});
  for (const auto& c : cases) {
    auto s = Otel(1, c.library, {{"aws.service.identifier", c.service}});
    const std::string key = InterpretBasedOnInstrumentationLibrary(*s, "openTelemetry");
    EXPECT_EQ(key, c.key) << c.library << " " << c.service;
    // The fallback key has no interpreter by design, but a key for a known module must have one,
    // or its spans would pass through unmapped.
    if (key != "openTelemetry") {
      EXPECT_TRUE(interpreters.contains(key)) << key;
    }
  }
}

// Runs one span per module through the whole engine. What differs between modules is where letter
// case survives: some names and identifiers keep the case of the input while others come from a
// lowered ARN.
TEST(OpenTelemetryTest, Mappings) {
  SpanInterpreterEngine engine(Config{});
  const char* sdk = "@opentelemetry/instrumentation-aws-sdk";
  struct Case {
    pb::SpanPtr span;
    std::string name, service, urn, identifier, kind;
  };
  // Filled by push_back so that each span can be moved in; the elements of an initializer list are
  // const and could only be copied.
  std::vector<Case> cases;
  // The name keeps "My-Bucket" as the span gave it, but the ARN made from it is lowered as a
  // whole.
  cases.push_back({Otel(1, sdk, {{"aws.service.identifier", "s3"}, {"aws.request.bucket", "My-Bucket"}}),
                   "S3: My-Bucket", "aws.s3", "urn:service:/arn:aws:s3:::my-bucket", "arn:aws:s3:::my-bucket",
                   "consumer"});
  // Here only the URN is lowered; the identifier stays the ARN exactly as received.
  cases.push_back({Otel(2, "@opentelemetry/instrumentation-aws-lambda",
                        {{"faas.id", "arn:aws:lambda:eu-west-1:123:function:My-Fn"}, {"cloud.account.id", "123"}}),
                   "Lambda: My-Fn", "aws.lambda", "urn:service:/arn:aws:lambda:eu-west-1:123:function:my-fn",
                   "arn:aws:lambda:eu-west-1:123:function:My-Fn", "producer"});
  // The ARN ends in a version, which makes eight parts. The name is still the seventh, "Fn", while
  // the URN and identifier keep ":7".
  cases.push_back({Otel(3, "@opentelemetry/instrumentation-aws-lambda",
                        {{"faas.id", "arn:aws:lambda:eu-west-1:123:function:Fn:7"}, {"cloud.account.id", "123"}}),
                   "Lambda: Fn", "aws.lambda", "urn:service:/arn:aws:lambda:eu-west-1:123:function:fn:7",
                   "arn:aws:lambda:eu-west-1:123:function:Fn:7", "producer"});
  // The ARN is put together from separate keys and then lowered, so region "EU" turns into "eu"
  // and "Fn" into "fn"; the name is taken before that.
  cases.push_back({Otel(4, sdk,
                        {{"aws.service.identifier", "lambda"},
                         {"aws.request.function.name", "Fn"},
                         {"aws.account.id", "123"},
                         {"aws.region", "EU"},
                         {"aws.operation", "invoke"}}),
                   "Lambda: Fn", "aws.lambda", "urn:service:/arn:aws:lambda:eu:123:function:fn",
                   "arn:aws:lambda:eu:123:function:fn", "consumer"});
  // Splitting the URL at "/" gives "https:", "", the host, "123" and "Q", so the account is the
  // fourth part. The URN keeps the URL unchanged, while the identifier is rebuilt from region,
  // account and queue in lower case.
  cases.push_back({Otel(5, sdk,
                        {{"aws.service.identifier", "sqs"},
                         {"aws.region", "us-east-1"},
                         {"messaging.url", "https://sqs.us-east-1.amazonaws.com/123/Q"},
                         {"messaging.destination", "Q"}}),
                   "SQS Queue: Q-123-us-east-1", "aws.sqs.queue",
                   "urn:service:/https://sqs.us-east-1.amazonaws.com/123/Q",
                   "https://us-east-1.queue.amazonaws.com/123/q", "consumer"});
  // The topic name is cut from the ARN after lowering, so "Topic" shows as "topic" even in the
  // span's name.
  cases.push_back(
      {Otel(6, sdk, {{"aws.service.identifier", "sns"}, {"aws.request.topic.arn", "arn:aws:sns:eu:123:Topic"}}),
       "SNS: topic", "aws.sns", "urn:service:/arn:aws:sns:eu:123:topic", "arn:aws:sns:eu:123:topic", "consumer"});
  cases.push_back({Otel(7, sdk,
                        {{"aws.service.identifier", "stepfunctions"},
                         {"aws.request.state.machine.arn", "arn:aws:states:eu:123:stateMachine:Flow"}}),
                   "State Machine: flow", "aws.step.function", "urn:service:/arn:aws:states:eu:123:statemachine:flow",
                   "arn:aws:states:eu:123:statemachine:flow", "consumer"});
  cases.push_back({Otel(8, "@opentelemetry/instrumentation-http", {{"http.url", "http://x/y"}, {"http.method", "GET"}}),
                   "Http: GET - http://x/y", "aws.http", "urn:service:/lambda-http-request/http://x/y/GET",
                   "http://x/y", "consumer"});
  // The loop variable is not const because the span is moved out of its case into the trace.
  for (auto& c : cases) {
    pb::Trace in;
    in.push_back(std::move(c.span));
    auto out = engine.Interpret(in);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const pb::Span& s = *out[0];
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(M(s, "span.serviceName"), c.name);
    EXPECT_EQ(s.Service, c.service);
    EXPECT_EQ(s.Resource, c.service);
    EXPECT_EQ(M(s, "service"), c.service);
    EXPECT_EQ(s.Type, "aws");
    EXPECT_EQ(M(s, "span.serviceURN"), c.urn);
    EXPECT_EQ(M(s, "kel.service.identifiers"), c.identifier);
    EXPECT_EQ(M(s, "span.kind"), c.kind);
    EXPECT_EQ(M(s, "source"), "open-telemetry");
    EXPECT_EQ(M(s, "kel.origin"), "open-telemetry");
    EXPECT_EQ(M(s, "span.serviceType"), "open-telemetry");
  }
}

// This library's spans bring their own names, so Service and Resource differ here instead of both
// holding an "aws." word. The type is "custom-trace".
TEST(OpenTelemetryTest, OwnInstrumentation) {
  SpanInterpreterEngine engine(Config{});
  pb::Trace in;
  in.push_back(Otel(1, "@opentelemetry/instrumentation-kelvane",
                    {{"trace.perspective.name", "checkout"},
                     {"service.name", "Shop"},
                     {"service.type", "web-shop"},
                     {"service.identifier", "shop-1"},
                     {"resource.name", "POST /buy"}}));
  // The error class is expected as well, which shows that the HTTP error step also runs for the
  // one mapping that writes its span itself.
  in[0]->Error = 1;
  in[0]->Metrics.emplace();
  in[0]->Metrics->Set("http.status_code", 502.0);
  auto out = engine.Interpret(in);
  ASSERT_EQ(out.size(), 1u);
  const pb::Span& s = *out[0];
  EXPECT_EQ(s.Service, "web-shop");
  EXPECT_EQ(s.Name, "checkout");
  EXPECT_EQ(s.Resource, "POST /buy");
  EXPECT_EQ(s.Type, "custom-trace");
  EXPECT_EQ(M(s, "span.serviceName"), "Shop");
  EXPECT_EQ(M(s, "span.serviceURN"), "urn:service:/shop-1");
  EXPECT_EQ(M(s, "kel.service.identifiers"), "shop-1");
  EXPECT_EQ(M(s, "span.errorClass"), "5xx");
}

// In the first group the middle span lacks its bucket, and its two valid neighbours go with it.
// The others fail on "Invoke" with a capital, on a URL of three parts where four are needed, and
// on a topic ARN of five parts where six are needed.
TEST(OpenTelemetryTest, AFailingSpanEmptiesItsGroup) {
  SpanInterpreterEngine engine(Config{});
  const char* sdk = "@opentelemetry/instrumentation-aws-sdk";
  struct Case {
    std::vector<KV> group;
  } cases[] = {
      {{{{"aws.service.identifier", "s3"}, {"aws.request.bucket", "a"}},
        {{"aws.service.identifier", "s3"}},
        {{"aws.service.identifier", "s3"}, {"aws.request.bucket", "c"}}}},
      {{{{"aws.service.identifier", "lambda"},
         {"aws.request.function.name", "Fn"},
         {"aws.account.id", "1"},
         {"aws.region", "r"},
         {"aws.operation", "Invoke"}}}},
      {{{{"aws.service.identifier", "sqs"},
         {"aws.region", "r"},
         {"messaging.url", "sqs/123/q"},
         {"messaging.destination", "q"}}}},
      {{{{"aws.service.identifier", "sns"}, {"aws.request.topic.arn", "arn:aws:sns:eu:123"}}}},
  };
  for (const auto& c : cases) {
    pb::Trace in;
    // Span 100 has no source and belongs to no group, so it must survive whatever happens to the
    // spans after it.
    in.push_back(MakeSpan(100, {}));
    uint64_t id = 1;
    for (const KV& kv : c.group) in.push_back(Otel(id++, sdk, kv));
    auto out = engine.Interpret(in);
    EXPECT_EQ(IDs(out), (std::vector<uint64_t>{100}));
  }
  pb::Trace lambda;
  // Six parts, one short of the seven that a function name needs, although both required keys are
  // present.
  lambda.push_back(Otel(1, "@opentelemetry/instrumentation-aws-lambda",
                        {{"faas.id", "arn:aws:lambda:eu:123:function"}, {"cloud.account.id", "123"}}));
  EXPECT_TRUE(engine.Interpret(lambda).empty());
  pb::Trace http;
  // The URL is present but empty, which counts as missing for a required value.
  http.push_back(Otel(1, "@opentelemetry/instrumentation-http", {{"http.url", ""}, {"http.method", "GET"}}));
  EXPECT_TRUE(engine.Interpret(http).empty());
}

}  // namespace
}  // namespace kelvane::trace::interpreter
