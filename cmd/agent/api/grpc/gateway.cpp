// The REST gateway of the local API: JSON over HTTP ("/v1/grpc/...") mapped
// onto the gRPC methods, called on the in-process channel (so every call
// passes the methods' token check). Unary answers are one JSON object;
// stream answers one {"result": ...} line per message.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/grpc/internal.h"
#include "pkg/util/ascii.h"
#include "pkg/util/base64.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::agent::api {
namespace {

// Declared ahead because both error bodies use it before its definition further down; the unnamed
// namespaces of one source are the same namespace, so the two match.
std::expected<std::vector<::google::protobuf::Any>, util::Error> StatusDetails(const std::string& bytes);

}  // namespace

namespace {

// The details as a JSON list: each in its JSON form, or its type and bytes
// when the type is unknown here.
std::string DetailsJSON(const std::vector<::google::protobuf::Any>& details) {
  std::string out = "[";
  for (size_t i = 0; i < details.size(); i++) {
    if (i > 0) out += ",";
    std::string one;
    ::google::protobuf::util::JsonPrintOptions o;
    // Field names stay as the proto definition spells them; the default mapping would turn a name
    // like error_code into errorCode.
    o.preserve_proto_field_names = true;
    if (!::google::protobuf::util::MessageToJsonString(details[i], &one, o).ok()) {
      // A type this program does not know: its name and its bytes.
      one = "{\"@type\":";
      util::AppendJsonString(one, details[i].type_url());
      one += ",\"value\":";
      util::AppendJsonString(one, util::Base64StdEncoding().Encode(details[i].value()));
      one += "}";
    }
    out += one;
  }
  return out + "]";
}

}  // namespace

// Writes the message under both "error" and "message": NOT_FOUND with the text x gives
// {"error":"x","code":5,"message":"x"}. The "details" key appears only when there are details, and
// details that cannot be read fail the whole body, which ErrorAnswer turns into a fixed one.
std::expected<std::string, util::Error> GatewayErrorBody(const ::grpc::Status& s) {
  std::string body = "{\"error\":";
  util::AppendJsonString(body, s.error_message());
  body += ",\"code\":" + std::to_string(static_cast<int>(s.error_code())) + ",\"message\":";
  util::AppendJsonString(body, s.error_message());
  auto details = StatusDetails(s.error_details());
  if (!details) return std::unexpected(details.error());
  if (!details->empty()) body += ",\"details\":" + DetailsJSON(*details);
  body += "}";
  return body;
}

namespace {

namespace pb = ::zephrel::model::v1;
namespace pbc = ::zephrel::config;
namespace protobuf = ::google::protobuf;
using ::grpc::Status;
using ::grpc::StatusCode;

// One REST path and the gRPC method behind it. The request and response pointers are protobuf's
// default instances, which nobody here owns or changes: they serve as prototypes whose New() makes
// an empty message of the right type.
struct Route {
  const char* verb;
  const char* path;
  const char* method;
  const protobuf::Message* request;
  const protobuf::Message* response;
  // Selects the RestStream path in Serve instead of a single blocking call.
  bool stream;
};

// Built on first use and only read afterwards, so pointers to its rows stay valid. Paths are
// compared whole, without patterns, and no two rows share one.
const std::vector<Route>& Routes() {
  static const std::vector<Route> r = {
      {"GET", "/v1/grpc/host", "/zephrel.api.v1.Agent/GetHostname", &pb::HostnameRequest::default_instance(),
       &pb::HostnameReply::default_instance(), false},
      {"POST", "/v1/grpc/tagger/stream_entities", "/zephrel.api.v1.AgentSecure/TaggerStreamEntities",
       &pb::StreamTagsRequest::default_instance(), &pb::StreamTagsResponse::default_instance(), true},
      {"POST", "/v1/grpc/tagger/fetch_entity", "/zephrel.api.v1.AgentSecure/TaggerFetchEntity",
       &pb::FetchEntityRequest::default_instance(), &pb::FetchEntityResponse::default_instance(), false},
      {"POST", "/v1/grpc/zepstatsd/capture/trigger", "/zephrel.api.v1.AgentSecure/ZepstatsdCaptureTrigger",
       &pb::CaptureTriggerRequest::default_instance(), &pb::CaptureTriggerResponse::default_instance(), false},
      {"POST", "/v1/grpc/zepstatsd/capture/state", "/zephrel.api.v1.AgentSecure/ZepstatsdSetTaggerState",
       &pb::TaggerState::default_instance(), &pb::TaggerStateResponse::default_instance(), false},
      {"POST", "/v1/grpc/config/updates", "/zephrel.api.v1.AgentSecure/GetConfigUpdates",
       &pbc::SubscribeConfigRequest::default_instance(), &pbc::ConfigResponse::default_instance(), true},
      {"POST", "/v1/grpc/config/fetch", "/zephrel.api.v1.AgentSecure/GetConfigs",
       &pbc::GetConfigsRequest::default_instance(), &pbc::GetConfigsResponse::default_instance(), false},
  };
  return r;
}

// Several codes share one HTTP status, so the gRPC code cannot be recovered from it; the error
// bodies carry the number as well. The default branch is for numbers outside the standard codes,
// which a status can hold after a cast.
int HTTPStatus(StatusCode code) {
  switch (code) {
    case StatusCode::OK:
      return 200;
    case StatusCode::CANCELLED:
      return 408;
    case StatusCode::UNKNOWN:
    case StatusCode::INTERNAL:
    case StatusCode::DATA_LOSS:
      return 500;
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::OUT_OF_RANGE:
      return 400;
    case StatusCode::DEADLINE_EXCEEDED:
      return 504;
    case StatusCode::NOT_FOUND:
      return 404;
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::ABORTED:
      return 409;
    case StatusCode::PERMISSION_DENIED:
      return 403;
    case StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case StatusCode::UNIMPLEMENTED:
      return 501;
    case StatusCode::UNAVAILABLE:
      return 503;
    case StatusCode::UNAUTHENTICATED:
      return 401;
    default:
      log::Warnf("Unknown gRPC error code: %v", static_cast<int>(code));
      return 500;
  }
}

// Has a text for each status HTTPStatus can return, with 500 served by the default. A new status
// there needs a case here, or it will read "Internal Server Error".
const char* ReasonText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

// The error object that ends a stream. PERMISSION_DENIED, for example, gives grpc_code 7,
// http_code 403 and http_status "Forbidden". Unlike GatewayErrorBody it cannot fail, and its
// "details" list is present even when empty.
std::string GatewayStreamErrorBody(const ::grpc::Status& s) {
  const int http = HTTPStatus(s.error_code());
  std::string e = "{\"error\":{\"grpc_code\":" + std::to_string(static_cast<int>(s.error_code())) +
                  ",\"http_code\":" + std::to_string(http) + ",\"message\":";
  util::AppendJsonString(e, s.error_message());
  e += ",\"http_status\":";
  util::AppendJsonString(e, ReasonText(http));
  // Details that cannot be read are left out of the list.
  auto details = StatusDetails(s.error_details());
  e += ",\"details\":" + DetailsJSON(details ? *details : std::vector<::google::protobuf::Any>{});
  return e + "}}";
}

namespace {

// A message that cannot be printed comes out as an empty object, which callers cannot tell from a
// message with no fields set.
std::string JSONOf(const protobuf::Message& m) {
  protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  std::string out;
  if (!protobuf::util::MessageToJsonString(m, &out, o).ok()) return "{}";
  return out;
}

// The header and trailer metadata of a call on an answer: each header as
// "Grpc-Metadata-<key>", each trailer announced in "Trailer" and sent after
// the body as "Grpc-Trailer-<key>".
void AddMetadata(Response& r, const GrpcMetadata& headers, const GrpcMetadata& trailers) {
  for (const auto& [k, v] : headers) r.headers.emplace_back("Grpc-Metadata-" + k, v);
  std::string announced;
  for (const auto& [k, v] : trailers) {
    const std::string name = "Grpc-Trailer-" + k;
    if (announced.find(name) == std::string::npos) announced += (announced.empty() ? "" : ", ") + name;
    r.trailers.emplace_back(name, v);
  }
  if (!announced.empty()) r.headers.emplace_back("Trailer", announced);
}

// Also used for errors found before any call is made, such as a bad timeout or bad JSON, so that
// they look like a method's own errors; the metadata lists are then empty.
Response ErrorAnswer(const Status& s, const GrpcMetadata& headers = {}, const GrpcMetadata& trailers = {}) {
  Response r;
  r.status = HTTPStatus(s.error_code());
  r.contentType = "application/json";
  AddMetadata(r, headers, trailers);
  auto body = GatewayErrorBody(s);
  if (!body) {
    r.status = 500;
    r.body = R"({"error": "failed to marshal error message"})";
    return r;
  }
  r.body = std::move(*body);
  return r;
}

// Reads the details of a status: its error details are a google.rpc.Status
// whose field 3 holds the details as Any messages (type_url 1, value 2).
std::expected<std::vector<protobuf::Any>, util::Error> StatusDetails(const std::string& bytes) {
  std::vector<protobuf::Any> out;
  // A status without details is the normal case and gives an empty list, not an error.
  if (bytes.empty()) return out;
  protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // ReadTag gives 0 at the end of the input, which ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    // A tag is the field number shifted left by three, plus the wire type: field 3 with type 2
    // (length-delimited) is 26. Other fields, such as the code and the message, are skipped below.
    if (tag == ((3 << 3) | 2)) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len)) return std::unexpected(util::Error("bad status details"));
      std::string any;
      if (!in.ReadString(&any, static_cast<int>(len))) return std::unexpected(util::Error("bad status details"));
      protobuf::Any a;
      if (!a.ParseFromString(any)) return std::unexpected(util::Error("bad status details"));
      out.push_back(std::move(a));
    } else if (!protobuf::internal::WireFormatLite::SkipField(&in, tag)) {
      return std::unexpected(util::Error("bad status details"));
    }
  }
  return out;
}

// The string_refs only point into memory of the call's context, so both parts are copied. A
// repeated key stays as separate entries.
GrpcMetadata Headers(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md) {
  GrpcMetadata out;
  for (const auto& [k, v] : md) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// A buffer may hold its bytes in several slices; the parser is given them joined, in order.
std::string Flatten(::grpc::ByteBuffer& b) {
  std::vector<::grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

::grpc::ByteBuffer BufferOf(const std::string& s) {
  ::grpc::Slice slice(s);
  return ::grpc::ByteBuffer(&slice, 1);
}

// One streamed REST answer: reads the next message only once the server
// has taken the last line.
class RestStream final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                         public BodyStream,
                         public std::enable_shared_from_this<RestStream> {
 public:
  // The prototype must outlive the stream, which the default instances in Routes do. The deadline
  // is the gateway's own, kept apart from a shorter one the client may have asked for.
  RestStream(const protobuf::Message* prototype, std::chrono::steady_clock::time_point ownDeadline)
      : prototype_(prototype), ownDeadline_(ownDeadline) {}

  ::grpc::ClientContext& ctx() { return *ctx_; }

  void Begin(::grpc::GenericStub& stub, const char* method, const std::string& request) {
    // gRPC keeps only a raw pointer to the reactor, so the object owns itself until OnDone, the
    // last callback. This needs the object to be held by a shared_ptr already, as Serve does.
    self_ = shared_from_this();
    stub.PrepareBidiStreamingCall(ctx_.get(), method, ::grpc::StubOptions(), this);
    // Read starts further reads from outside gRPC's callbacks. Without a hold the call could
    // finish between two of them, and the next StartRead would touch a finished call.
    AddHold();
    out_ = BufferOf(request);
    // Sends the only request message and closes the sending side in one step. The buffer is a
    // member because it must live until the write is done.
    StartWriteLast(&out_, ::grpc::WriteOptions());
    {
      util::MutexLock l(mu_);
      reading_ = true;
    }
    StartRead(&in_);
    // The write and the read queued above go out only once the call is started.
    StartCall();
  }

  // Until the server's headers or the call's end: the status to answer
  // with when it ended first, else OK.
  Status AwaitStart(std::chrono::milliseconds limit) {
    util::MutexLock l(mu_);
    cv_.WaitFor(l, limit, [this]() REQUIRES(mu_) { return started_ || done_; });
    // A call refused at once (the token check) may report empty headers
    // just before its end: a moment's grace tells the two apart.
    if (!done_ && !messaged_ && initial_.empty()) {
      cv_.WaitFor(l, std::chrono::milliseconds(50), [this]() REQUIRES(mu_) { return done_ || messaged_; });
    }
    // Only a failure before the first message can still become the HTTP status; after that the
    // error is written into the stream. A wait that runs out answers OK too, and the stream simply
    // starts without a line.
    if (done_ && !messaged_ && !status_.ok()) {
      refused_ = true;
      return status_;
    }
    return Status::OK;
  }
  GrpcMetadata InitialHeaders() {
    util::MutexLock l(mu_);
    return initial_;
  }

  // Never waits: it appends what is buffered and asks for the next message. The result is false
  // once the call has ended, and that same Read may still have delivered the last text, so the
  // output counts even then.
  bool Read(std::string& out) override {
    util::MutexLock l(mu_);
    out += std::move(buf_);
    buf_.clear();
    // gRPC allows one outstanding read at a time, and none once the hold is gone. Starting it only
    // after the buffer was taken keeps a slow client from piling up messages here.
    if (!done_ && !reading_ && holding_ && !closed_) {
      reading_ = true;
      StartRead(&in_);
    }
    return !done_;
  }
  void SetWaker(std::function<void()> wake) override {
    util::MutexLock l(mu_);
    wake_ = std::move(wake);
  }
  void Close() override {
    util::MutexLock l(mu_);
    // OnDone destroys the context in the same locked section that sets done_, so this check also
    // keeps the pointer from being null.
    if (!done_) ctx_->TryCancel();
    closed_ = true;
    wake_ = nullptr;
    // With a read still in flight the hold must stay; OnReadDone sees closed_ and drops it.
    // Clearing holding_ makes sure RemoveHold runs once, also when Close is called again.
    if (!reading_ && holding_) {
      holding_ = false;
      RemoveHold();
    }
  }

  void OnReadInitialMetadataDone(bool ok) override {
    util::MutexLock l(mu_);
    if (ok) initial_ = Headers(ctx_->GetServerInitialMetadata());
    // A failed report leaves the flag alone: the end of the call then wakes AwaitStart through
    // OnDone.
    started_ = started_ || ok;
    cv_.NotifyAll();
  }

  void OnReadDone(bool ok) override {
    std::function<void()> wake;
    {
      util::MutexLock l(mu_);
      reading_ = false;
      // No more messages will come. Giving up the hold lets gRPC go on to OnDone, which records
      // the status and wakes the reader.
      if (!ok) {
        if (holding_) {
          holding_ = false;
          RemoveHold();
        }
        return;
      }
      std::unique_ptr<protobuf::Message> m(prototype_->New());
      if (m->ParseFromString(Flatten(in_))) buf_ += "{\"result\":" + JSONOf(*m) + "}\n";
      in_.Clear();
      started_ = true;
      messaged_ = true;
      cv_.NotifyAll();
      if (closed_ && holding_) {
        holding_ = false;
        RemoveHold();
      }
      // Copied under the lock but called after it, because a waker that calls Read or Close would
      // otherwise lock mu_ twice.
      wake = wake_;
    }
    if (wake) wake();
  }

  void OnDone(const Status& s) override {
    std::function<void()> wake;
    {
      util::MutexLock l(mu_);
      status_ = s;
      done_ = true;
      // Reaching the gateway's own limit ends the stream without an error object. With a server
      // limit of 60 s and a client grpc-timeout of 5 s, the call expires before ownDeadline_, so
      // that error is written.
      const bool ownTimeout =
          s.error_code() == StatusCode::DEADLINE_EXCEEDED && std::chrono::steady_clock::now() >= ownDeadline_;
      if (!s.ok() && !refused_ && !closed_ && !ownTimeout) {
        buf_ += GatewayStreamErrorBody(s);
      }
      cv_.NotifyAll();
      wake = wake_;
      // The call's context goes with the call, here on gRPC's thread.
      ctx_.reset();
    }
    if (wake) wake();
    // This may be the last reference, so it is dropped at the very end, with mu_ released and no
    // member used afterwards.
    auto keep = std::move(self_);
  }

 private:
  const protobuf::Message* prototype_;
  std::chrono::steady_clock::time_point ownDeadline_;
  // Held by pointer so that OnDone can destroy it while the stream object lives on for its last
  // Read.
  std::unique_ptr<::grpc::ClientContext> ctx_ = std::make_unique<::grpc::ClientContext>();
  std::shared_ptr<RestStream> self_;
  util::Mutex mu_;
  util::CondVar cv_;
  ::grpc::ByteBuffer in_, out_;
  // Text not yet taken by Read: at most one result line, perhaps followed by the error object.
  std::string buf_ GUARDED_BY(mu_);
  std::function<void()> wake_ GUARDED_BY(mu_);
  GrpcMetadata initial_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_);
  // True from a StartRead until its OnReadDone.
  bool reading_ GUARDED_BY(mu_) = false;
  // Whether the hold taken in Begin still stands; whoever clears it must call RemoveHold.
  bool holding_ GUARDED_BY(mu_) = true;
  bool started_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set only by a message, whereas started_ can be set by headers alone.
  bool messaged_ GUARDED_BY(mu_) = false;
  bool refused_ GUARDED_BY(mu_) = false;  // answered as an error before any line
};

// Serves each request on the caller's thread. A unary call blocks it until the answer is complete;
// a stream returns once it has started, and its body is then filled from gRPC's callbacks.
class Gateway {
 public:
  Gateway(std::shared_ptr<::grpc::Channel> ch, std::function<std::chrono::milliseconds()> serverTimeout,
          DirectCall direct)
      : stub_(std::move(ch)), serverTimeout_(serverTimeout), direct_(std::move(direct)) {}

  Response Serve(const Request& req) {
    // A form-encoded POST takes the verb of X-HTTP-Method-Override, and
    // when no route of its verb matches, a route of another verb of the
    // same path serves it.
    std::string verb = req.method;
    const bool form =
        req.method == "POST" && util::AsciiLower(req.contentType).starts_with("application/x-www-form-urlencoded");
    if (form) {
      for (const auto& [name, value] : req.headers) {
        if (util::AsciiLower(name) != "x-http-method-override" || value.empty()) continue;
        // If the header is repeated, the last value that is not empty wins. It is upper-cased to
        // match the table, so "get" becomes "GET".
        verb = value;
        for (char& c : verb) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      }
    }
    const Route* route = nullptr;
    const Route* samePath = nullptr;
    bool otherVerb = false;
    for (const Route& r : Routes()) {
      if (req.path != r.path) continue;
      if (verb == r.verb) {
        route = &r;
        break;
      }
      if (samePath == nullptr) samePath = &r;
      otherVerb = true;
    }
    // A plain form POST to /v1/grpc/host, for instance, matches no POST row and is served by the
    // GET row of that path.
    if (route == nullptr && form) route = samePath;
    if (route == nullptr) {
      // A known path with the wrong verb is 405, an unknown path 404.
      Response r = otherVerb ? ErrorReply(405, "Method Not Allowed") : ErrorReply(404, "Not Found");
      return r;
    }

    // The call's metadata and deadline from the request's headers.
    GrpcMetadata md;
    if (!req.authorization.empty()) md.emplace_back("authorization", req.authorization);
    std::optional<std::chrono::nanoseconds> timeout;
    for (const auto& [name, value] : req.headers) {
      const std::string key = util::AsciiLower(name);
      // 14 is the length of the prefix: "Grpc-Metadata-Foo" is passed on as "foo", in the lower
      // case gRPC wants for keys. A bare prefix with no name after it is ignored.
      if (key.starts_with("grpc-metadata-") && key.size() > 14) {
        md.emplace_back(key.substr(14), value);
      } else if (key == "grpc-timeout") {
        timeout = ParseGrpcTimeout(value);
        if (!timeout) {
          return ErrorAnswer(Status(StatusCode::INVALID_ARGUMENT, util::Sprintf("invalid grpc-timeout: %s", value)));
        }
      }
    }

    // The request message: an empty body leaves every field at its default.
    std::unique_ptr<protobuf::Message> msg(route->request->New());
    // A GET route ignores its body, and so does a form POST whose override asked for GET.
    if (route->verb != std::string_view("GET") && !req.body.empty() && !(form && verb == "GET")) {
      protobuf::util::JsonParseOptions po;
      po.ignore_unknown_fields = true;
      // Comes before the parser, so a body turned down here is answered with 400 and never parsed.
      if (util::Error err = util::CheckJSONDepth(req.body)) {
        return ErrorAnswer(Status(StatusCode::INVALID_ARGUMENT, err.message()));
      }
      auto st = protobuf::util::JsonStringToMessage(req.body, msg.get(), po);
      if (!st.ok()) return ErrorAnswer(Status(StatusCode::INVALID_ARGUMENT, std::string(st.message())));
    }
    const std::string payload = msg->SerializeAsString();
    const auto now = std::chrono::steady_clock::now();
    // Asked anew for each request, so a changed value applies from the next one.
    const std::chrono::milliseconds serverTimeout = serverTimeout_();
    const auto ownDeadline = now + serverTimeout;
    auto deadline = ownDeadline;
    // The client can shorten the limit but not extend it: against a server limit of 60 s, a
    // timeout of 5 s gives 5 s and one of 90 s still gives 60 s.
    if (timeout && now + *timeout < deadline) deadline = now + *timeout;
    // Limits are compared on the steady clock, which clock changes do not move; only the time
    // remaining is carried over to the system clock for gRPC.
    auto toSystem = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::system_clock::now() + (t - std::chrono::steady_clock::now());
    };

    if (route->stream) {
      auto s = std::make_shared<RestStream>(route->response, ownDeadline);
      // Metadata and deadline have to be on the context before Begin starts the call.
      for (const auto& [k, v] : md) s->ctx().AddMetadata(k, v);
      s->ctx().set_deadline(toSystem(deadline));
      s->Begin(stub_, route->method, payload);
      Status st = s->AwaitStart(serverTimeout);
      if (!st.ok()) return ErrorAnswer(st);
      Response r;
      r.contentType = "application/json";
      for (const auto& [k, v] : s->InitialHeaders()) r.headers.emplace_back("Grpc-Metadata-" + k, v);
      // The answer shares ownership with the stream's reference to itself, so the stream lives
      // until both the server and gRPC are finished with it.
      r.stream = s;
      return r;
    }

    if (direct_) {
      std::string answer;
      // An empty result means the direct path did not take the call, which then goes over the
      // channel. The deadline is not handed over here, and a direct answer carries no
      // Grpc-Metadata headers or trailers.
      if (auto st = direct_(route->method, md, payload, &answer)) {
        if (!st->ok()) return ErrorAnswer(*st);
        std::unique_ptr<protobuf::Message> resp(route->response->New());
        if (!resp->ParseFromString(answer)) {
          return ErrorAnswer(Status(StatusCode::INTERNAL, "failed to parse the response"));
        }
        return JSONReply(JSONOf(*resp));
      }
    }

    ::grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    ctx.set_deadline(toSystem(deadline));
    ::grpc::ByteBuffer in = BufferOf(payload), out;
    std::promise<Status> done;
    stub_.UnaryCall(&ctx, route->method, ::grpc::StubOptions(), &in, &out,
                    [&done](Status s) { done.set_value(std::move(s)); });
    // Blocks until the callback has run. The context, buffers and promise are locals the call
    // still uses, and the metadata below is complete only after this point.
    Status st = done.get_future().get();
    GrpcMetadata headers = Headers(ctx.GetServerInitialMetadata());
    GrpcMetadata trailers = Headers(ctx.GetServerTrailingMetadata());
    if (!st.ok()) return ErrorAnswer(st, headers, trailers);
    std::unique_ptr<protobuf::Message> resp(route->response->New());
    if (!resp->ParseFromString(Flatten(out))) {
      return ErrorAnswer(Status(StatusCode::INTERNAL, "failed to parse the response"), headers, trailers);
    }
    Response r = JSONReply(JSONOf(*resp));
    AddMetadata(r, headers, trailers);
    return r;
  }

 private:
  ::grpc::GenericStub stub_;
  std::function<std::chrono::milliseconds()> serverTimeout_;
  DirectCall direct_;
};

}  // namespace

Handler NewGateway(std::shared_ptr<::grpc::Channel> channel, std::function<std::chrono::milliseconds()> serverTimeout,
                   DirectCall direct) {
  // Copies of the handler share this one Gateway, which lives as long as the last of them.
  auto g = std::make_shared<Gateway>(std::move(channel), serverTimeout, std::move(direct));
  return [g](const Request& req) { return g->Serve(req); };
}

}  // namespace kelvane::agent::api
