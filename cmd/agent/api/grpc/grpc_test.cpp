/*
 * Exercises the agent's gRPC layer from the pure helpers up to whole calls through a backend with
 * an in-process server. The plain tests cover conversion between tagger and protobuf types,
 * time-out parsing, the bounded send and the JSON error bodies. The fixture tests build a real
 * GrpcBackend and enter it either through Gateway, which returns a finished HTTP response, or
 * through Start, which relays raw serialized messages to a Recorder. A relayed stream moves
 * forward as the test calls ReadNext, so a test can stall the client just by not calling it. The
 * stream fixtures also install a FeedTagger as the process-wide default tagger, which lets the
 * test push batches and watch the subscription count.
 */
#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/grpc/internal.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/tagger/subscriber/subscriber.h"
#include "pkg/util/eventually.h"
#include "pkg/tagger/tagger.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::agent::api {
namespace {

namespace pb = ::zephrel::model::v1;

TEST(GrpcConvert, EntityIDs) {
  struct Case {
    std::string in, prefix, uid;
  };
  for (const Case& c : std::vector<Case>{{"container_id://abc", "container_id", "abc"},
                                         {"internal://orchestrator-scope-entity-id", "internal",
                                          "orchestrator-scope-entity-id"},
                                         {"a://b://c", "a", "b://c"},
                                         {"://", "", ""}}) {
    auto id = Tagger2PbEntityID(c.in);
    ASSERT_TRUE(id) << c.in;
    EXPECT_EQ(id->first, c.prefix);
    EXPECT_EQ(id->second, c.uid);
    pb::EntityId back;
    back.set_prefix(id->first);
    back.set_uid(id->second);
    EXPECT_EQ(Pb2TaggerEntityID(&back).value(), c.in);
  }
  // Without a separator the ID is refused rather than treated as a bare uid, and a null message
  // pointer comes back as an error instead of being dereferenced.
  auto bad = Tagger2PbEntityID("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid entity id \"abc\"");
  EXPECT_EQ(Pb2TaggerEntityID(nullptr).error().message(), "Invalid entityID argument");
}

TEST(GrpcConvert, Cardinality) {
  EXPECT_EQ(Pb2TaggerCardinality(0).value(), tagger::collectors::LowCardinality);
  EXPECT_EQ(Pb2TaggerCardinality(1).value(), tagger::collectors::OrchestratorCardinality);
  EXPECT_EQ(Pb2TaggerCardinality(2).value(), tagger::collectors::HighCardinality);
  // Valid wire values are 0 to 2; anything else must become INVALID_ARGUMENT, with the number
  // quoted in the text, and not fall back to a default cardinality.
  auto bad = Pb2TaggerCardinality(5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.error().error_message(), "invalid cardinality \"5\"");
  EXPECT_EQ(CardinalityText(2), "HIGH");
}

TEST(GrpcConvert, Events) {
  // The hash is filled in here so that the check for an empty one further down proves the
  // conversion leaves it out.
  tagger::types::EntityEvent ev{tagger::types::EventTypeModified,
                                {.ID = "container_id://abc",
                                 .HighCardinalityTags = {"h:1"},
                                 .OrchestratorCardinalityTags = {"o:1"},
                                 .LowCardinalityTags = {"l:1"},
                                 .StandardTags = {"s:1"},
                                 .hash = "feed"}};
  pb::StreamTagsEvent out;
  // The conversion returns a util::Error, which tests false on success; the result itself goes
  // through the out parameter.
  ASSERT_FALSE(Tagger2PbEntityEvent(ev, &out));
  EXPECT_EQ(out.type(), pb::MODIFIED);
  EXPECT_EQ(out.entity().id().uid(), "abc");
  EXPECT_EQ(out.entity().hash(), "");  // never sent
  EXPECT_EQ(out.entity().lowcardinalitytags(0), "l:1");
  EXPECT_EQ(out.entity().standardtags(0), "s:1");

  ev.Entity.ID = "nocolon";
  pb::StreamTagsEvent bad;
  EXPECT_EQ(Tagger2PbEntityEvent(ev, &bad).message(), "invalid entity id \"nocolon\"");
  // The ID is made valid again so that the event type is the one thing left to refuse.
  ev.Entity.ID = "a://b";
  ev.EventType = static_cast<tagger::types::EventType>(7);
  EXPECT_EQ(Tagger2PbEntityEvent(ev, &bad).message(), "invalid event type \"7\"");
}

TEST(GrpcConvert, RecordedState) {
  pb::TaggerState st;
  (*st.mutable_state())["a"].mutable_id()->set_prefix("container_id");
  (*st.mutable_state())["a"].add_lowcardinalitytags("x:y");
  (*st.mutable_state())["noid"].add_lowcardinalitytags("z:z");
  // The map keys carry over unchanged. Setting a prefix through mutable_id makes the id present on
  // "a", while "noid" has none, and that difference must survive as an engaged or empty optional
  // instead of turning into a blank ID.
  auto rec = Pb2RecordedState(st);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_TRUE(rec["a"].id.has_value());
  EXPECT_FALSE(rec["noid"].id.has_value());
  EXPECT_EQ(rec["a"].lowCardinalityTags, std::vector<std::string>{"x:y"});
}

// The text is one to eight digits followed by one unit letter, and the letter's case matters:
// "250m" is 250 milliseconds, not minutes. A missing number, as in "S", or an unknown unit, as in
// "10x", gives no value.
TEST(GrpcTimeout, Parse) {
  EXPECT_EQ(ParseGrpcTimeout("1S"), std::chrono::seconds(1));
  EXPECT_EQ(ParseGrpcTimeout("250m"), std::chrono::milliseconds(250));
  EXPECT_EQ(ParseGrpcTimeout("2H"), std::chrono::hours(2));
  EXPECT_FALSE(ParseGrpcTimeout("S"));
  EXPECT_FALSE(ParseGrpcTimeout("10x"));
  EXPECT_FALSE(ParseGrpcTimeout("123456789S"));  // at most 8 digits
}

// A send that never completes on its own: the call is cancelled at the
// limit, the write is waited for, and the result is the time-out.
TEST(SendWithTimeout, CancelsAndWaitsForTheWrite) {
  // The write blocks on this promise, so if the cancel callback were not run the test would hang.
  // A second cancel would fail too, because set_value throws when the promise is already
  // satisfied.
  std::promise<void> cancelled;
  std::atomic<bool> writeReturned{false};
  auto write = [&] {
    cancelled.get_future().wait();
    writeReturned = true;
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  auto st = SendWithTimeout(write, [&] { cancelled.set_value(); }, std::chrono::milliseconds(50));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The write uses locals of its caller by reference, so returning while it still ran would leave
  // it with dangling references. The flag shows that it had finished first.
  EXPECT_TRUE(writeReturned.load());
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "timed out waiting for operation");

  // A write that ends in time must leave the cancel callback alone. If it reports failure by
  // itself the result is UNAVAILABLE, which keeps a broken stream apart from one that timed out.
  bool called = false;
  auto ok = SendWithTimeout([] { return true; }, [&] { called = true; }, std::chrono::seconds(5));
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(SendWithTimeout([] { return false; }, [] {}, std::chrono::seconds(5)).error_code(),
            ::grpc::StatusCode::UNAVAILABLE);
}

// A write that succeeds once the limit has passed is still a time-out.
TEST(SendWithTimeout, AWriteFinishingLateIsStillATimeOut) {
  std::promise<void> cancelled;
  auto write = [&] {
    cancelled.get_future().wait();
    return true;
  };
  // The write can return true here only after the 20 ms limit has fired the cancel. By then the
  // call is already cancelled, so reporting success would be wrong.
  auto st = SendWithTimeout(
      write, [&] { cancelled.set_value(); }, std::chrono::milliseconds(20));
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
}

// The backend's gateway and relay over its in-process server.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GrpcBackendOptions o;
    // A fixed host name makes the replies predictable, so the tests can compare whole bodies.
    o.hostname = [] { return std::expected<std::string, util::Error>("barhost"); };
    o.serverTimeout = std::chrono::seconds(2);
    // The limit is copied into the options here, so a derived fixture that wants another one has
    // to set sendTimeout_ before it calls this SetUp.
    o.sendTimeout = sendTimeout_;
    auto b = NewGrpcBackend(std::move(o));
    ASSERT_TRUE(b);
    backend_ = *b;
  }
  void TearDown() override { backend_->Shutdown(); }
  std::shared_ptr<GrpcBackend> backend_;
  // Long enough to stay out of the way of the ordinary tests; StuckStreamTest lowers it to 300 ms.
  std::chrono::milliseconds sendTimeout_ = std::chrono::seconds(60);
};

TEST_F(BackendTest, GatewayRoutesAndErrors) {
  // The body is not valid JSON, yet the request succeeds: a GET route does not parse it.
  Request host{.method = "GET", .path = "/v1/grpc/host", .body = "ignored"};
  Response r = backend_->Gateway(host);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, R"({"hostname":"barhost"})");

  struct Case {
    std::string method, path, auth, body;
    int status;
    std::string bodyHas;
  };
  // A known path with the wrong verb gives 405, an unknown path 404. The last three rows fix the
  // order of the checks: a missing or non-Bearer authorization fails with 401 first, but a Bearer
  // header with a wrong token and a broken body gives 400 with code 3, so the body is decoded
  // before the token itself is compared.
  for (const Case& c : std::vector<Case>{
           {"POST", "/v1/grpc/host", "", "", 405, "Method Not Allowed"},
           {"GET", "/v1/grpc/config/fetch", "", "", 405, "Method Not Allowed"},
           {"GET", "/v1/grpc/none", "", "", 404, "Not Found"},
           {"POST", "/v1/grpc/tagger/fetch_entity", "", "", 401,
            R"({"error":"Request unauthenticated with Bearer","code":16,"message":"Request unauthenticated with Bearer"})"},
           {"POST", "/v1/grpc/tagger/fetch_entity", "Basic x", "", 401, "Bad authorization string"},
           {"POST", "/v1/grpc/tagger/fetch_entity", "Bearer nope", "{", 400, R"("code":3)"},
       }) {
    Request req{.method = c.method, .path = c.path, .authorization = c.auth, .body = c.body};
    Response got = backend_->Gateway(req);
    EXPECT_EQ(got.status, c.status) << c.path << " " << got.body;
    EXPECT_NE(got.body.find(c.bodyHas), std::string::npos) << got.body;
  }
  // A malformed time-out header fails the request with 400 and is not silently dropped, even on a
  // route that would otherwise answer.
  Request badTimeout{.method = "GET", .path = "/v1/grpc/host", .headers = {{"Grpc-Timeout", "soon"}}};
  Response bt = backend_->Gateway(badTimeout);
  EXPECT_EQ(bt.status, 400);
  EXPECT_NE(bt.body.find("invalid grpc-timeout: soon"), std::string::npos);
}

// A form-encoded POST takes the verb of X-HTTP-Method-Override, and is
// served by the route of another verb of its path when none of its own.
TEST_F(BackendTest, FormPostsAndMethodOverride) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string path, contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The content type is matched without its parameters, so the "charset" suffix still counts as a
  // form, and the override verb is accepted in lower case. With a JSON content type neither the
  // fallback nor the override applies, and the GET route answers 405.
  for (const Case& c : std::vector<Case>{
           {"form POST on a GET route", "/v1/grpc/host", form, {}, 200},
           {"override to GET", "/v1/grpc/host", form + "; charset=utf-8", {{"X-HTTP-Method-Override", "get"}}, 200},
           {"JSON POST on a GET route", "/v1/grpc/host", "application/json", {}, 405},
           {"override ignored without a form", "/v1/grpc/host", "application/json",
            {{"X-HTTP-Method-Override", "GET"}}, 405},
           {"form POST on no route", "/v1/grpc/none", form, {}, 404},
       }) {
    Request req{.method = "POST", .path = c.path, .contentType = c.contentType, .body = "a=b", .headers = c.headers};
    Response got = backend_->Gateway(req);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(got.body, R"({"hostname":"barhost"})") << c.name;
    }
  }
}

// The error body carries the status details: each in its JSON form, or its
// type and bytes when the type is unknown here.
TEST(GatewayErrorBody, DetailsWhenThereAreAny) {
  // With no details the "details" key is left out altogether, unlike the stream form, which writes
  // an empty list.
  auto body = GatewayErrorBody(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"error":"gone","code":5,"message":"gone"})");

  // HostnameReply is compiled into this program, so its Any can be resolved and written out field
  // by field; the made-up type cannot.
  pb::HostnameReply reply;
  reply.set_hostname("barhost");
  ::google::protobuf::Any known, unknown;
  known.PackFrom(reply);
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\x01\x02");
  // A google.rpc.Status: field 3 holds the details.
  std::string status;
  // Builds the status by hand in wire format. The tag byte is field 3 with wire type 2: 3 * 8 + 2
  // = 26, or 0x1a. The length goes into a single byte, which is a complete varint only below 128,
  // so the packed messages here have to stay that short.
  for (const auto* a : {&known, &unknown}) {
    const std::string bytes = a->SerializeAsString();
    status += '\x1a';
    status += static_cast<char>(bytes.size());
    status += bytes;
  }
  // The details must come out in the order they were packed. The unknown one keeps its type URL
  // and has its two bytes 01 02 written in base64, which gives "AQI=".
  body = GatewayErrorBody(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone", status));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"error":"gone","code":5,"message":"gone","details":[)"
                   R"({"@type":"type.googleapis.com/zephrel.model.v1.HostnameReply","hostname":"barhost"},)"
                   R"({"@type":"type.googleapis.com/no.such.Type","value":"AQI="}]})");
  // A detail cut short.
  EXPECT_FALSE(GatewayErrorBody(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone", std::string("\x1a\x05", 2) + "ab")));
}

// A stream's error object always holds the details, a list.
TEST(GatewayStreamErrorBody, DetailsAlwaysWritten) {
  // The stream form nests everything under "error" and gives both codes: gRPC 14 maps to HTTP 503,
  // and 5 in the second check to 404.
  EXPECT_EQ(GatewayStreamErrorBody(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")),
            R"({"error":{"grpc_code":14,"http_code":503,"message":"down","http_status":"Service Unavailable",)"
            R"("details":[]}})");
  ::google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\x01\x02");
  const std::string bytes = unknown.SerializeAsString();
  // The same hand-built field 3 as in the previous test, again with a one-byte length.
  const std::string status = std::string("\x1a") + static_cast<char>(bytes.size()) + bytes;
  EXPECT_EQ(GatewayStreamErrorBody(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone", status)),
            R"({"error":{"grpc_code":5,"http_code":404,"message":"gone","http_status":"Not Found",)"
            R"("details":[{"@type":"type.googleapis.com/no.such.Type","value":"AQI="}]}})");
}

// What a relayed call reported.
struct Recorder final : GrpcCallSink {
  // Guards the fields below, because callbacks can arrive on another thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  bool headers = false;
  std::vector<std::string> messages;
  // Empty until the call ends, so it doubles as the end marker. Zero could not serve for that, as
  // it is the code of a successful call.
  std::optional<int> code;
  std::string message;
  // Does not wake waiters, since no wait condition looks at the headers flag.
  void OnHeaders(GrpcMetadata) override {
    std::lock_guard l(mu);
    headers = true;
  }
  void OnMessage(std::string m) override {
    std::lock_guard l(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  // Code and message are set under one lock, so a waiter that sees the code also sees its message.
  void OnFinish(int c, std::string m, GrpcMetadata) override {
    std::lock_guard l(mu);
    code = c;
    message = std::move(m);
    cv.notify_all();
  }
  // Until the call ends, asking for the next message after each one (as
  // the front end does once a message has gone out).
  bool Wait(GrpcCall& call) {
    std::unique_lock l(mu);
    // Counts the messages already answered with a ReadNext. When the first arrives the size is 1
    // against 0, so one read is requested and the count becomes 1; the loop then sleeps until a
    // second message or the end.
    size_t taken = 0;
    // Fixed once before the loop, so the ten seconds cover the whole call and do not start again
    // with each message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!code) {
      if (!cv.wait_until(l, deadline, [&] { return code.has_value() || messages.size() > taken; })) return false;
      if (messages.size() > taken) {
        taken = messages.size();
        // The lock is released around ReadNext because a callback run from inside it would lock mu
        // again, and std::mutex is not recursive.
        l.unlock();
        call.ReadNext();
        l.lock();
      }
    }
    return true;
  }
};

// Sends one call to the open service and one to the secured service with a wrong token. The
// refusal must arrive as an ordinary end of call, with code 16 and the token check's own text.
TEST_F(BackendTest, RelayUnaryAndRefusal) {
  auto rec = std::make_shared<Recorder>();
  auto call = backend_->Start({.method = "/zephrel.api.v1.Agent/GetHostname"}, rec);
  call->Write(pb::HostnameRequest().SerializeAsString());
  call->WritesDone();
  ASSERT_TRUE(rec->Wait(*call));
  EXPECT_EQ(*rec->code, 0);
  ASSERT_EQ(rec->messages.size(), 1u);
  pb::HostnameReply reply;
  ASSERT_TRUE(reply.ParseFromString(rec->messages[0]));
  EXPECT_EQ(reply.hostname(), "barhost");

  auto refused = std::make_shared<Recorder>();
  auto c2 = backend_->Start({.method = "/zephrel.api.v1.AgentSecure/TaggerFetchEntity",
                             .metadata = {{"authorization", "Bearer wrong"}}},
                            refused);
  c2->Write(pb::FetchEntityRequest().SerializeAsString());
  c2->WritesDone();
  ASSERT_TRUE(refused->Wait(*c2));
  EXPECT_EQ(*refused->code, 16);
  EXPECT_EQ(refused->message, "invalid auth token: Invalid session token");
}

// TaggerFetchEntity is answered where the call arrives: the token check's
// and the method's own texts, whatever the caller does with its handle.
TEST_F(BackendTest, FetchEntityAnsweredInPlace) {
  ::kelvane::api::apiutil::SetAuthTokenForTest(std::string(64, 'a'));
  // The odd capitals show that the scheme name is matched without regard to case: the rows using
  // this value get past the token check and fail later, for reasons of their own.
  const std::string bearer = "bEaReR " + std::string(64, 'a');
  pb::FetchEntityRequest withID;
  withID.mutable_id()->set_prefix("container_id");
  withID.mutable_id()->set_uid("abc");
  // The number of writes matters as much as their content: none or two messages on this unary
  // method both give code 12, each with its own text. In the "wrong token" row the metadata key is
  // capitalised, and the answer is about the token and not about a missing header, so the key is
  // found regardless of case.
  struct Case {
    const char* name;
    GrpcMetadata md;
    std::vector<std::string> writes;
    bool cancelFirst;
    int code;
    std::string message;
  } cases[] = {
      {"no token", {}, {withID.SerializeAsString()}, false, 16, "Request unauthenticated with Bearer"},
      {"another scheme", {{"authorization", "Basic x"}}, {withID.SerializeAsString()}, false, 16,
       "Bad authorization string"},
      {"wrong token", {{"Authorization", "Bearer b"}}, {withID.SerializeAsString()}, false, 16,
       "invalid auth token: Invalid session token"},
      {"no id", {{"authorization", bearer}}, {pb::FetchEntityRequest().SerializeAsString()}, false, 3,
       "missing \"id\" parameter"},
      {"undecodable", {{"authorization", bearer}}, {std::string("\xff\xff\xff", 3)}, false, 13,
       "grpc: error unmarshalling request"},
      {"no message", {{"authorization", bearer}}, {}, false, 12, "No request message"},
      {"two messages", {{"authorization", bearer}}, {withID.SerializeAsString(), withID.SerializeAsString()}, false,
       12, "Too many requests"},
      {"cancelled", {{"authorization", bearer}}, {withID.SerializeAsString()}, true, 1, "Cancelled"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    // The shared pointer returned by Start is a temporary that dies at the end of this statement.
    // The call must therefore be kept alive from elsewhere until it is answered, or the handle
    // would already have expired at the next check.
    std::weak_ptr<GrpcCall> call =
        backend_->Start({.method = "/zephrel.api.v1.AgentSecure/TaggerFetchEntity", .metadata = c.md}, rec);
    // The front end keeps a weak handle only.
    ASSERT_FALSE(call.expired()) << c.name;
    // A cancel may end the call at once and release it, which is why each later step locks the
    // handle again and skips its work when nothing is left.
    if (c.cancelFirst) call.lock()->Cancel();
    for (const auto& w : c.writes) {
      if (auto l = call.lock()) l->Write(w);
    }
    if (auto l = call.lock()) l->WritesDone();
    // There is no wait here: by the time WritesDone returns the call must be both answered and
    // released. That is also why the recorder is read below without its lock.
    EXPECT_TRUE(call.expired()) << c.name;
    ASSERT_TRUE(rec->code.has_value()) << c.name;
    EXPECT_EQ(*rec->code, c.code) << c.name;
    EXPECT_EQ(rec->message, c.message) << c.name;
    // Every row is an error, and an error goes out as a bare finish with no headers or messages
    // before it.
    EXPECT_FALSE(rec->headers) << c.name;
    EXPECT_TRUE(rec->messages.empty()) << c.name;
  }
}

TEST_F(BackendTest, RelayCancelEndsAStream) {
  // No token held: the check refuses every token, so the stream ends at
  // once; a cancel before any message ends the call either way.
  auto rec = std::make_shared<Recorder>();
  auto call = backend_->Start({.method = "/zephrel.api.v1.AgentSecure/TaggerStreamEntities"}, rec);
  call->Write(pb::StreamTagsRequest().SerializeAsString());
  call->WritesDone();
  call->Cancel();
  ASSERT_TRUE(rec->Wait(*call));
  // The refusal and the cancel race each other, so the exact code is not fixed; what is certain is
  // that it is not success.
  EXPECT_NE(*rec->code, 0);
}

// The default tagger of the stream tests: batches pushed by the test.
class FeedTagger final : public tagger::Tagger {
 public:
  // The real subscriber list, so a test pushes batches with Notify and reads the number of live
  // subscriptions from it.
  tagger::subscriber::Subscriber subs;
  util::Error AccumulateTagsFor(std::string_view, tagger::collectors::TagCardinality,
                                tagset::TagAccumulator&) override {
    return {};
  }
  // Apart from Subscribe and Unsubscribe, the overrides are stubs that satisfy the interface.
  std::expected<tagger::types::Entity, util::Error> GetEntity(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  util::Error Init() override { return {}; }
  tagger::TaggerListResponse List(tagger::collectors::TagCardinality) override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view) override {
    return std::vector<std::string>{};
  }
  util::Error Stop() override { return {}; }
  // The known entity is handed over as part of subscribing, so it comes ahead of any change pushed
  // later. The queue is published in last after the subscription exists; a test that sees Last()
  // return non-null can therefore push batches without losing them.
  tagger::subscriber::Queue Subscribe(tagger::collectors::TagCardinality c) override {
    tagger::types::EntityEventBatch initial;
    if (!known.empty()) initial.push_back({tagger::types::EventTypeAdded, {.ID = known}});
    auto q = subs.Subscribe(c, initial);
    std::lock_guard l(mu);
    last = q;
    return q;
  }
  // The queue of the last subscriber, once Subscribe has returned it.
  tagger::subscriber::Queue Last() {
    std::lock_guard l(mu);
    return last;
  }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view,
                                                           tagger::collectors::TagCardinality) override {
    return std::vector<std::string>{};
  }
  void Unsubscribe(const tagger::subscriber::Queue& q) override { subs.Unsubscribe(q); }
  // Set it before opening a stream: Subscribe reads it without taking mu.
  std::string known;

 private:
  std::mutex mu;
  tagger::subscriber::Queue last;
};

class StreamTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ::kelvane::api::apiutil::SetAuthTokenForTest(std::string(64, 'a'));
    tagger::SetDefaultTagger(feed_);
  }
  void TearDown() override {
    // The backend goes down first, because its stream handlers use the default tagger and the
    // token that are cleared next.
    BackendTest::TearDown();
    tagger::ResetForTest();
    ::kelvane::api::apiutil::ResetAuthTokenForTest();
  }
  // Opens an authorised tag stream and sends its single request. The cardinality is a plain int so
  // that a test can pass a value outside the enum, such as 3, and see the server refuse it.
  std::shared_ptr<GrpcCall> Open(std::shared_ptr<Recorder> rec, int cardinality) {
    auto call = backend_->Start({.method = "/zephrel.api.v1.AgentSecure/TaggerStreamEntities",
                                 .metadata = {{"authorization", "Bearer " + std::string(64, 'a')}}},
                                std::move(rec));
    pb::StreamTagsRequest req;
    req.set_cardinality(static_cast<pb::TagCardinality>(cardinality));
    call->Write(req.SerializeAsString());
    call->WritesDone();
    return call;
  }
  // The events of message i, once it came.
  std::vector<pb::StreamTagsEvent> Message(Recorder& rec, GrpcCall& call, size_t i) {
    std::unique_lock l(rec.mu);
    // A time-out returns an empty list, the same as a response that holds no events, so a caller
    // that expects emptiness needs a further check to tell them apart.
    if (!rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return rec.messages.size() > i; })) return {};
    pb::StreamTagsResponse r;
    r.ParseFromString(rec.messages[i]);
    // Unlocked before ReadNext for the same reason as in Recorder::Wait. The read lets the next
    // message through, so messages are to be taken in order, one call for each index.
    l.unlock();
    call.ReadNext();
    return {r.events().begin(), r.events().end()};
  }
  std::shared_ptr<FeedTagger> feed_ = std::make_shared<FeedTagger>();
};

TEST_F(StreamTest, KnownEntitiesFirstThenChangesBadOnesSkipped) {
  feed_->known = "container_id://abc";
  auto rec = std::make_shared<Recorder>();
  auto call = Open(rec, 2);
  auto first = Message(*rec, *call, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type(), pb::ADDED);
  EXPECT_EQ(first[0].entity().id().prefix(), "container_id");
  EXPECT_EQ(first[0].entity().id().uid(), "abc");

  // A batch whose events all fail to convert still sends one response.
  feed_->subs.Notify({{tagger::types::EventTypeModified, {.ID = "no-separator"}}});
  EXPECT_TRUE(Message(*rec, *call, 1).empty());
  feed_->subs.Notify({{tagger::types::EventTypeDeleted, {.ID = "container_id://abc"}},
                      {tagger::types::EventTypeModified, {.ID = "bad"}}});
  // Index 2 also proves that the batch of unconvertible events produced a response: without it the
  // deletion would be message 1 and this wait would run out. The bad event beside the deletion is
  // dropped without taking the good one with it.
  auto third = Message(*rec, *call, 2);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].type(), pb::DELETED);

  // The client goes away: no subscription is left.
  call->Cancel();
  ASSERT_TRUE(rec->Wait(*call));
  // The handler drops its subscription on the server side, possibly after the client has seen the
  // end, so the count is polled instead of read once.
  EXPECT_TRUE(util::Eventually([&] { return feed_->subs.CountForTest() == 0; }));
}

TEST_F(StreamTest, BadCardinalityBeforeSubscribing) {
  auto rec = std::make_shared<Recorder>();
  auto call = Open(rec, 3);
  ASSERT_TRUE(rec->Wait(*call));
  EXPECT_EQ(*rec->code, 3);
  EXPECT_EQ(rec->message, "invalid cardinality \"3\"");
  // A count of zero after the refusal shows that the request is checked before the tagger is asked
  // for a queue.
  EXPECT_EQ(feed_->subs.CountForTest(), 0u);
}

TEST_F(StreamTest, QueueClosedByTheTaggerEndsTheStream) {
  auto rec = std::make_shared<Recorder>();
  auto call = Open(rec, 0);
  // The count rises inside Subscribe, before the handler has the queue.
  ASSERT_TRUE(util::Eventually([&] { return feed_->Last() != nullptr; }));
  // What the tagger does to a subscriber 100 batches behind: the queue is
  // closed; what it holds is still sent, then the stream ends.
  for (int i = 0; i < 3; i++) feed_->subs.Notify({{tagger::types::EventTypeAdded, {.ID = "a://" + std::to_string(i)}}});
  feed_->subs.Unsubscribe(feed_->Last());
  ASSERT_TRUE(rec->Wait(*call));
  // A queue closed by the tagger is a normal end of stream for the client, not an error.
  EXPECT_EQ(*rec->code, 0);
  // One response for each of the three batches. Nothing was known at the start, so there is no
  // extra empty response ahead of them.
  EXPECT_EQ(rec->messages.size(), 3u);
}

class StuckStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which copies the value into the backend's options.
    sendTimeout_ = std::chrono::milliseconds(300);
    StreamTest::SetUp();
  }
};

// A client that stops reading: once the transport holds no more, a send
// blocks; the limit ends the stream and the subscription goes.
TEST_F(StuckStreamTest, AClientThatStopsReadingLosesItsStream) {
  auto rec = std::make_shared<Recorder>();
  auto call = Open(rec, 0);
  ASSERT_TRUE(util::Eventually([&] { return feed_->Last() != nullptr; }));
  // With events of 64 KiB the transport's buffers fill after few messages. Nobody calls ReadNext
  // during the loop below, so the server's send then has nowhere to go.
  const std::string big(64 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  // Keep feeding until the handler gives up its subscription; the call's
  // end reaches the client once it reads again.
  auto q = feed_->Last();
  ASSERT_TRUE(util::Eventually(
      [&] {
        // Checked before feeding, so the loop stops as soon as the handler has left. Each poll
        // otherwise adds at most one batch.
        if (feed_->subs.CountForTest() == 0) return true;
        // Short of the 100 batches at which the tagger itself would drop it.
        if (q->Len() < 50) feed_->subs.Notify({{tagger::types::EventTypeAdded, {.ID = "a://" + big}}});
        return false;
      },
      std::chrono::seconds(30)));
  // With the 60 s default limit the loop above would have given up at 30 s, so finishing within 20
  // s shows that the 300 ms limit ended the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Wait starts reading again, which drains the messages still held in the transport and lets the
  // final status through.
  ASSERT_TRUE(rec->Wait(*call));
  // The cancel that ends the blocked write is what the client sees (a
  // write in flight cannot outlive the handler, so the call is cancelled).
  EXPECT_EQ(*rec->code, static_cast<int>(::grpc::StatusCode::CANCELLED));
  EXPECT_EQ(rec->message, "Cancelled on the server side");
}

}  // namespace
}  // namespace kelvane::agent::api
