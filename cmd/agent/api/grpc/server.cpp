// The in-process grpc++ server of the local API: the two services, the token
// check, the relay of the front end's h2 calls (GenericStub on the server's
// in-process channel) and the backend that ties them together.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/agent/api/grpc/internal.h"
#include "cmd/agent/api/grpc_backend.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/security/security.h"
#include "pkg/tagger/replay/tagger.h"
#include "pkg/tagger/tagger.h"
#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/ascii.h"
#include "pkg/util/base64.h"
#include "pkg/util/duration.h"
#include "pkg/util/grpc/grpc.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::agent::api {

namespace pb = ::zephrel::model::v1;
namespace pbc = ::zephrel::config;
namespace pbapi = ::zephrel::api::v1;
using ::grpc::ServerContext;
using ::grpc::Status;
using ::grpc::StatusCode;

// ---- conversions between the tagger's forms and the messages ----

std::expected<std::pair<std::string, std::string>, util::Error> Tagger2PbEntityID(std::string_view id) {
  const size_t at = id.find("://");
  if (at == std::string_view::npos) return std::unexpected(util::Errorf("invalid entity id %q", id));
  return std::pair{std::string(id.substr(0, at)), std::string(id.substr(at + 3))};
}

std::expected<std::string, util::Error> Pb2TaggerEntityID(const pb::EntityId* id) {
  if (id == nullptr) return std::unexpected(util::Error("Invalid entityID argument"));
  return id->prefix() + "://" + id->uid();
}

std::string CardinalityText(int c) {
  const std::string& name = pb::TagCardinality_Name(static_cast<pb::TagCardinality>(c));
  if (pb::TagCardinality_IsValid(c) && !name.empty()) return name;
  return std::to_string(c);
}

std::expected<tagger::collectors::TagCardinality, Status> Pb2TaggerCardinality(int c) {
  switch (c) {
    case pb::LOW:
      return tagger::collectors::LowCardinality;
    case pb::ORCHESTRATOR:
      return tagger::collectors::OrchestratorCardinality;
    case pb::HIGH:
      return tagger::collectors::HighCardinality;
    default:
      return std::unexpected(
          Status(StatusCode::INVALID_ARGUMENT, util::Sprintf("invalid cardinality %q", CardinalityText(c))));
  }
}

util::Error Tagger2PbEntityEvent(const tagger::types::EntityEvent& ev, pb::StreamTagsEvent* out) {
  auto id = Tagger2PbEntityID(ev.Entity.ID);
  if (!id) return id.error();
  switch (ev.EventType) {
    case tagger::types::EventTypeAdded:
      out->set_type(pb::ADDED);
      break;
    case tagger::types::EventTypeModified:
      out->set_type(pb::MODIFIED);
      break;
    case tagger::types::EventTypeDeleted:
      out->set_type(pb::DELETED);
      break;
    default:
      return util::Errorf("invalid event type %q", std::to_string(static_cast<int>(ev.EventType)));
  }
  pb::Entity* e = out->mutable_entity();
  e->mutable_id()->set_prefix(std::move(id->first));
  e->mutable_id()->set_uid(std::move(id->second));
  for (const auto& t : ev.Entity.HighCardinalityTags) e->add_highcardinalitytags(t);
  for (const auto& t : ev.Entity.OrchestratorCardinalityTags) e->add_orchestratorcardinalitytags(t);
  for (const auto& t : ev.Entity.LowCardinalityTags) e->add_lowcardinalitytags(t);
  for (const auto& t : ev.Entity.StandardTags) e->add_standardtags(t);
  return {};
}

tagger::replay::RecordedState Pb2RecordedState(const pb::TaggerState& state) {
  tagger::replay::RecordedState out;
  for (const auto& [key, e] : state.state()) {
    tagger::replay::RecordedEntity r;
    if (e.has_id()) r.id = tagger::replay::EntityId{e.id().prefix(), e.id().uid()};
    r.hash = e.hash();
    r.highCardinalityTags.assign(e.highcardinalitytags().begin(), e.highcardinalitytags().end());
    r.orchestratorCardinalityTags.assign(e.orchestratorcardinalitytags().begin(),
                                         e.orchestratorcardinalitytags().end());
    r.lowCardinalityTags.assign(e.lowcardinalitytags().begin(), e.lowcardinalitytags().end());
    r.standardTags.assign(e.standardtags().begin(), e.standardtags().end());
    out.emplace(key, std::move(r));
  }
  return out;
}

// ---- the token check ----

Status GrpcAuthValue(const std::string_view* value) {
  if (value == nullptr) return Status(StatusCode::UNAUTHENTICATED, "Request unauthenticated with Bearer");
  const size_t sp = value->find(' ');
  constexpr std::string_view kScheme = "bearer";
  if (sp == std::string_view::npos || sp != kScheme.size() || util::AsciiLower(value->substr(0, sp)) != kScheme) {
    return Status(StatusCode::UNAUTHENTICATED, "Bad authorization string");
  }
  std::string_view token = value->substr(sp + 1);
  if (!::kelvane::api::security::TokenEquals(::kelvane::api::apiutil::CurrentAuthToken(), token)) {
    return Status(StatusCode::UNAUTHENTICATED, "invalid auth token: Invalid session token");
  }
  return Status::OK;
}

Status GrpcAuth(const ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find("authorization");
  if (it == md.end()) return GrpcAuthValue(nullptr);
  std::string_view value(it->second.data(), it->second.size());
  return GrpcAuthValue(&value);
}

Status ErrorStatus(const util::Error& err, StatusCode code = StatusCode::UNKNOWN) {
  return Status(code, err.message());
}

// Runs `write` (which blocks) with DoWithTimeout. The write borrows the
// call's writer, which dies when the handler returns, so past the limit
// `cancel` ends the call (which ends the write) and the write is waited
// for before the time-out is reported.
Status SendWithTimeout(const std::function<bool()>& write, const std::function<void()>& cancel,
                       std::chrono::milliseconds timeout) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> writeEnded = returned->get_future();
  util::Error err = kelvane::grpc::DoWithTimeout(
      [&write, returned]() -> util::Error {
        struct Signal {
          std::promise<void>& p;
          ~Signal() { p.set_value(); }
        } signal{*returned};
        if (!write()) return util::MakeError("transport is closing");
        return {};
      },
      timeout);
  if (!err) return Status::OK;
  if (const auto* st = util::As<kelvane::grpc::StatusError>(err);
      st != nullptr && st->code() == kelvane::grpc::Code::DeadlineExceeded) {
    cancel();
    writeEnded.wait();
    return Status(StatusCode::DEADLINE_EXCEEDED, st->description());
  }
  return Status(StatusCode::UNAVAILABLE, err.message());
}

namespace {

// grpc++ starts the threads its calls run on: named by their first call.
void NameThread() {
  thread_local bool named = false;
  if (!named) {
    util::SetCurrentThreadName("api-grpc");
    named = true;
  }
}

class AgentService final : public pbapi::Agent::Service {
 public:
  explicit AgentService(const GrpcBackendOptions& o) : opts_(o) {}

  Status GetHostname(ServerContext*, const pb::HostnameRequest*, pb::HostnameReply* reply) override {
    NameThread();
    if (!opts_.hostname) return Status(StatusCode::UNKNOWN, "no host name");
    auto h = opts_.hostname();
    if (!h) return ErrorStatus(h.error());
    reply->set_hostname(*h);
    return Status::OK;
  }

 private:
  const GrpcBackendOptions& opts_;
};

class AgentSecureService final : public pbapi::AgentSecure::Service {
 public:
  explicit AgentSecureService(const GrpcBackendOptions& o) : opts_(o) {}

  Status TaggerStreamEntities(ServerContext* ctx, const pb::StreamTagsRequest* req,
                              ::grpc::ServerWriter<pb::StreamTagsResponse>* writer) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    auto card = Pb2TaggerCardinality(req->cardinality());
    if (!card) return card.error();
    tagger::subscriber::Queue q = tagger::Subscribe(*card);
    writer->SendInitialMetadata();
    for (;;) {
      if (ctx->IsCancelled()) {
        if (q) tagger::Unsubscribe(q);
        return Status::OK;
      }
      if (!q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      auto batch = q->RecvFor(std::chrono::milliseconds(200));
      if (!batch) {
        // Cancelled by the tagger (full queue) once drained: the stream ends.
        // A time-out just before the close may have left batches behind.
        if (q->Closed() && q->Len() == 0) return Status::OK;
        continue;
      }
      pb::StreamTagsResponse resp;
      for (const auto& ev : *batch) {
        pb::StreamTagsEvent out;
        if (util::Error err = Tagger2PbEntityEvent(ev, &out)) {
          log::Warnf("can't convert tagger entity to protobuf: %s", err);
          continue;
        }
        *resp.add_events() = std::move(out);
      }
      Status s = SendWithTimeout([&] { return writer->Write(resp); }, [ctx] { ctx->TryCancel(); }, opts_.sendTimeout);
      if (!s.ok()) {
        log::Warnf("error sending tagger event: %s", s.error_message());
        tagger::telemetry::ServerStreamErrors().Inc();
        tagger::Unsubscribe(q);
        return s;
      }
    }
  }

  Status TaggerFetchEntity(ServerContext* ctx, const pb::FetchEntityRequest* req,
                           pb::FetchEntityResponse* resp) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    return FetchEntity(req, resp);
  }

  // After the token check.
  static Status FetchEntity(const pb::FetchEntityRequest* req, pb::FetchEntityResponse* resp) {
    if (!req->has_id()) return Status(StatusCode::INVALID_ARGUMENT, "missing \"id\" parameter");
    const std::string id = req->id().prefix() + "://" + req->id().uid();
    auto card = Pb2TaggerCardinality(req->cardinality());
    if (!card) return card.error();
    auto tags = tagger::Tag(id, *card);
    if (!tags) return Status(StatusCode::INVALID_ARGUMENT, tags.error().message());
    *resp->mutable_id() = req->id();
    resp->set_cardinality(req->cardinality());
    for (auto& t : *tags) resp->add_tags(std::move(t));
    return Status::OK;
  }

  Status ZepstatsdCaptureTrigger(ServerContext* ctx, const pb::CaptureTriggerRequest* req,
                                 pb::CaptureTriggerResponse* resp) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    if (!opts_.capture) {
      return Status(StatusCode::FAILED_PRECONDITION, "zepstatsd traffic capture is not available");
    }
    auto d = util::ParseDuration(req->duration());
    if (!d) return ErrorStatus(d.error());
    if (util::Error err = opts_.capture->Start(req->path(), *d, req->compressed())) return ErrorStatus(err);
    // Until the capture runs, or the caller gives up (its deadline or cancel).
    while (!opts_.capture->IsOngoing()) {
      if (ctx->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
      if (std::chrono::system_clock::now() > ctx->deadline()) {
        return Status(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto path = opts_.capture->Path();
    if (!path) return ErrorStatus(path.error());
    resp->set_path(*path);
    return Status::OK;
  }

  Status ZepstatsdSetTaggerState(ServerContext* ctx, const pb::TaggerState* req,
                                 pb::TaggerStateResponse* resp) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    if (req->state().empty()) {
      log::Debugf("API: empty request or state");
      tagger::ResetCaptureTagger();
      if (opts_.setPidMap) opts_.setPidMap({});
      resp->set_loaded(false);
      return Status::OK;
    }
    auto t = std::make_shared<tagger::replay::ReplayTagger>();
    const tagger::replay::RecordedState state = Pb2RecordedState(*req);
    t->LoadState(&state);
    log::Debugf("API: setting capture state tagger");
    tagger::SetCaptureTagger(t);
    if (opts_.setPidMap) {
      std::vector<std::pair<int32_t, std::string>> pids(req->pidmap().begin(), req->pidmap().end());
      opts_.setPidMap(std::move(pids));
    }
    log::Debugf("API: loaded state successfully");
    resp->set_loaded(true);
    return Status::OK;
  }

  Status GetConfigUpdates(ServerContext* ctx, const pbc::SubscribeConfigRequest* req,
                          ::grpc::ServerWriter<pbc::ConfigResponse>* writer) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    if (!opts_.remoteConfig) {
      log::Debugf("Remote configuration service not initialized");
      return Status(StatusCode::UNKNOWN, "remote config service not initialized");
    }
    const std::string product = pbc::Product_Name(req->product());
    log::Debugf("New remote configuration subscriber request for product %s", product);
    auto queue = std::make_shared<util::Chan<std::string>>(1);
    log::Debugf("New remote configuration subscriber for product %s", product);
    const uint64_t id = opts_.remoteConfig->Subscribe(product, [queue](const std::string& cfg) -> util::Error {
      log::Debugf("Pushing configuration for gRPC client");
      if (!queue->TrySend(cfg)) return util::Error("failed to notify gRPC subscriber");
      log::Debugf("Pushed configuration to gRPC client");
      return {};
    });
    writer->SendInitialMetadata();
    log::Debugf("Streaming config to gRPC client");
    for (;;) {
      if (ctx->IsCancelled()) {
        log::Infof("Unsubscribing gRPC client for product %s", product);
        opts_.remoteConfig->Unsubscribe(id);
        return Status::OK;
      }
      auto cfg = queue->RecvFor(std::chrono::milliseconds(200));
      if (!cfg) continue;
      log::Debugf("Sending configuration for product %s", product);
      pbc::ConfigResponse msg;
      msg.ParseFromString(*cfg);
      Status s = SendWithTimeout([&] { return writer->Write(msg); }, [ctx] { ctx->TryCancel(); }, opts_.sendTimeout);
      if (!s.ok()) {
        log::Errorf("error sending config event: %s", s.error_message());
        opts_.remoteConfig->Unsubscribe(id);
        return Status::OK;
      }
      log::Debugf("Streaming config to gRPC client");
    }
  }

  Status GetConfigs(ServerContext* ctx, const pbc::GetConfigsRequest* req, pbc::GetConfigsResponse* resp) override {
    NameThread();
    if (Status s = GrpcAuth(*ctx); !s.ok()) return s;
    if (!opts_.remoteConfig) {
      log::Debugf("Remote configuration service not initialized");
      return Status(StatusCode::UNKNOWN, "remote configuration service not initialized");
    }
    auto out = opts_.remoteConfig->GetConfigs(pbc::Product_Name(req->product()));
    if (!out) return ErrorStatus(out.error());
    resp->ParseFromString(*out);
    return Status::OK;
  }

 private:
  const GrpcBackendOptions& opts_;
};

std::string ToString(const ::grpc::string_ref& s) { return std::string(s.data(), s.size()); }

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Headers of the transport, not metadata of the call.
bool TransportHeader(std::string_view k) {
  return k.empty() || k[0] == ':' || k == "content-type" || k == "te" || k == "grpc-timeout" ||
         k == "grpc-encoding" || k == "grpc-accept-encoding" || k == "user-agent" || k == "content-length" ||
         k == "host" || k == "connection";
}

GrpcMetadata Metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md) {
  GrpcMetadata out;
  for (const auto& [k, v] : md) {
    std::string key = ToString(k);
    std::string value = ToString(v);
    if (key.ends_with("-bin")) value = util::Base64RawStdEncoding().Encode(value);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// One relayed call: a bidi stream of raw messages on the in-process channel.
// It keeps itself alive until gRPC is done with it; one hold keeps OnDone
// back until the reading side is finished, so ReadNext never races it.
class Relay final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                    public GrpcCall,
                    public std::enable_shared_from_this<Relay> {
 public:
  // `unary`: one response at most, so the end is read at once after it
  // (a stream's next message waits for ReadNext).
  Relay(std::shared_ptr<GrpcCallSink> sink, bool unary) : sink_(std::move(sink)), unary_(unary) {}

  void Begin(::grpc::GenericStub& stub, const GrpcCallOptions& o) {
    for (const auto& [k, v] : o.metadata) {
      std::string key = util::AsciiLower(k);
      if (TransportHeader(key) || !ValidKey(key)) continue;
      if (key.ends_with("-bin")) {
        std::string_view val = v;
        while (!val.empty() && val.back() == '=') val.remove_suffix(1);
        auto raw = util::Base64RawStdEncoding().Decode(val);
        if (!raw) continue;
        ctx_->AddMetadata(key, *raw);
      } else {
        ctx_->AddMetadata(key, v);
      }
    }
    if (o.deadline) {
      ctx_->set_deadline(std::chrono::system_clock::now() + (*o.deadline - std::chrono::steady_clock::now()));
    }
    self_ = shared_from_this();
    stub.PrepareBidiStreamingCall(ctx_.get(), o.method, ::grpc::StubOptions(), this);
    AddHold();
    {
      util::MutexLock l(mu_);
      reading_ = true;
    }
    StartRead(&in_);
    StartCall();
  }

  void Write(std::string message) override {
    util::MutexLock l(mu_);
    // Once the answer has ended (the hold is gone) the call may be over:
    // nothing more is started on it.
    if (writesDone_ || !holding_) return;
    if (writing_) {
      queue_.push_back(std::move(message));
      return;
    }
    StartWriteLocked(std::move(message));
  }

  void WritesDone() override {
    util::MutexLock l(mu_);
    if (writesDone_) return;
    writesDone_ = true;
    if (!writing_ && holding_) StartWritesDone();
  }

  void ReadNext() override {
    util::MutexLock l(mu_);
    if (reading_ || !holding_) return;
    reading_ = true;
    StartRead(&in_);
  }

  void Cancel() override {
    util::MutexLock l(mu_);
    // A finished call is left alone: cancelling it just before its context
    // goes away races gRPC's own clean-up.
    if (done_) return;
    ctx_->TryCancel();
    if (!reading_ && holding_) {
      holding_ = false;
      RemoveHold();
    }
  }

  void OnReadInitialMetadataDone(bool ok) override {
    util::MutexLock l(mu_);
    if (ok) DeliverHeadersLocked();
  }

  void OnReadDone(bool ok) override {
    util::MutexLock l(mu_);
    reading_ = false;
    if (!ok) {
      if (holding_) {
        holding_ = false;
        RemoveHold();
      }
      return;
    }
    DeliverHeadersLocked();
    std::string msg;
    ::grpc::Slice slice;
    if (in_.TrySingleSlice(&slice).ok()) {
      msg.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    } else {
      std::vector<::grpc::Slice> slices;
      (void)in_.Dump(&slices);
      for (const auto& s : slices) msg.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    in_.Clear();
    sink_->OnMessage(std::move(msg));
    if (unary_) {
      reading_ = true;
      StartRead(&in_);
    }
  }

  void OnWriteDone(bool ok) override {
    util::MutexLock l(mu_);
    writing_ = false;
    if (!ok || !holding_) {
      queue_.clear();
      return;
    }
    if (!queue_.empty()) {
      std::string next = std::move(queue_.front());
      queue_.pop_front();
      StartWriteLocked(std::move(next));
      return;
    }
    if (writesDone_) StartWritesDone();
  }

  void OnDone(const Status& s) override {
    {
      util::MutexLock l(mu_);
      done_ = true;
      sink_->OnFinish(static_cast<int>(s.error_code()), s.error_message(),
                      Metadata(ctx_->GetServerTrailingMetadata()));
      // The call's context goes with the call, here on gRPC's thread.
      ctx_.reset();
    }
    auto keep = std::move(self_);  // may be the last reference
  }

 private:
  void StartWriteLocked(std::string message) REQUIRES(mu_) {
    writing_ = true;
    ::grpc::Slice slice(message);
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  void DeliverHeadersLocked() REQUIRES(mu_) {
    if (headersDelivered_) return;
    headersDelivered_ = true;
    sink_->OnHeaders(Metadata(ctx_->GetServerInitialMetadata()));
  }

  std::unique_ptr<::grpc::ClientContext> ctx_ = std::make_unique<::grpc::ClientContext>();
  std::shared_ptr<GrpcCallSink> sink_;
  const bool unary_;
  std::shared_ptr<Relay> self_;
  util::Mutex mu_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool writesDone_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = true;
  bool headersDelivered_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
};

// A unary call answered where it arrives, without the in-process channel:
// for the methods that neither block nor wait (the token check, then a
// tagger lookup). The request comes whole with WritesDone;
// the answer goes to the sink at once, as the server would send it.
class DirectUnary final : public GrpcCall, public std::enable_shared_from_this<DirectUnary> {
 public:
  // `serve` parses the request, answers into the response bytes.
  using Serve = std::function<Status(const std::string& request, std::string* response)>;

  DirectUnary(std::shared_ptr<GrpcCallSink> sink, Status auth, Serve serve)
      : sink_(std::move(sink)), auth_(std::move(auth)), serve_(std::move(serve)) {}

  // The front end holds calls weakly: the call keeps itself until its end.
  static std::shared_ptr<DirectUnary> Make(std::shared_ptr<GrpcCallSink> sink, Status auth, Serve serve) {
    auto c = std::make_shared<DirectUnary>(std::move(sink), std::move(auth), std::move(serve));
    c->self_ = c;
    return c;
  }

  void Write(std::string message) override {
    if (++messages_ == 1) request_ = std::move(message);
  }

  void WritesDone() override {
    if (finished_) return;
    finished_ = true;
    auto keep = std::move(self_);
    if (!auth_.ok()) return Finish(auth_);
    if (messages_ != 1) {
      return Finish(Status(StatusCode::UNIMPLEMENTED, messages_ == 0 ? "No request message" : "Too many requests"));
    }
    std::string response;
    Status st = serve_(request_, &response);
    if (!st.ok()) return Finish(st);
    sink_->OnHeaders({});
    sink_->OnMessage(std::move(response));
    sink_->OnFinish(0, "", {});
  }

  void ReadNext() override {}

  void Cancel() override {
    if (finished_) return;
    finished_ = true;
    auto keep = std::move(self_);
    Finish(Status(StatusCode::CANCELLED, "Cancelled"));
  }

 private:
  void Finish(const Status& st) { sink_->OnFinish(static_cast<int>(st.error_code()), st.error_message(), {}); }

  std::shared_ptr<GrpcCallSink> sink_;
  std::shared_ptr<DirectUnary> self_;
  Status auth_;
  Serve serve_;
  std::string request_;
  int messages_ = 0;
  bool finished_ = false;
};

// The parse of a request and the serialization of its answer around `fn`.
template <class Req, class Resp, class Fn>
DirectUnary::Serve Direct(Fn fn) {
  return [fn = std::move(fn)](const std::string& in, std::string* out) {
    Req req;
    if (!req.ParseFromString(in)) return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request");
    Resp resp;
    Status st = fn(req, &resp);
    if (st.ok()) resp.SerializeToString(out);
    return st;
  };
}

// The token check of a relayed call's metadata, as GrpcAuth.
Status Auth(const GrpcMetadata& md) {
  for (const auto& [k, v] : md) {
    if (util::AsciiLower(k) == "authorization") {
      std::string_view value = v;
      return GrpcAuthValue(&value);
    }
  }
  return GrpcAuthValue(nullptr);
}

// The methods answered in place (after the token check), by path.
std::optional<DirectUnary::Serve> DirectServe(std::string_view method) {
  if (method == "/zephrel.api.v1.AgentSecure/TaggerFetchEntity") {
    return Direct<pb::FetchEntityRequest, pb::FetchEntityResponse>(
        [](const pb::FetchEntityRequest& req, pb::FetchEntityResponse* resp) {
          return AgentSecureService::FetchEntity(&req, resp);
        });
  }
  return std::nullopt;
}

class Backend final : public GrpcBackend {
 public:
  explicit Backend(GrpcBackendOptions o) : opts_(std::move(o)), agent_(opts_), secure_(opts_) {}
  ~Backend() override { Shutdown(); }

  util::Error Build() {
    ::grpc::ServerBuilder b;
    b.RegisterService(&agent_);
    b.RegisterService(&secure_);
    ::grpc::ResourceQuota quota("kelvane-api");
    // Each call in flight holds one thread of the synchronous server.
    quota.SetMaxThreads(256);
    b.SetResourceQuota(quota);
    if (!opts_.directAddress.empty()) {
      ::grpc::SslServerCredentialsOptions so;
      so.pem_key_cert_pairs.push_back({opts_.directKeyPEM, opts_.directCertPEM});
      b.AddListeningPort(opts_.directAddress, ::grpc::SslServerCredentials(so), &directPort_);
    }
    server_ = b.BuildAndStart();
    if (!server_) return util::Error("unable to start the gRPC server");
    ::grpc::ChannelArguments args;
    channel_ = server_->InProcessChannel(args);
    stub_ = std::make_unique<::grpc::GenericStub>(channel_);
    std::function<std::chrono::milliseconds()> serverTimeout = opts_.serverTimeoutOf;
    if (!serverTimeout) serverTimeout = [t = opts_.serverTimeout] { return t; };
    gateway_ = NewGateway(channel_, std::move(serverTimeout),
                          [](std::string_view method, const GrpcMetadata& md, const std::string& request,
                             std::string* response) -> std::optional<Status> {
                            auto serve = DirectServe(method);
                            if (!serve) return std::nullopt;
                            if (Status a = Auth(md); !a.ok()) return a;
                            return (*serve)(request, response);
                          });
    return {};
  }

  std::shared_ptr<GrpcCall> Start(GrpcCallOptions o, std::shared_ptr<GrpcCallSink> sink) override {
    if (auto serve = DirectServe(o.method)) return DirectUnary::Make(std::move(sink), Auth(o.metadata), *serve);
    auto r = std::make_shared<Relay>(std::move(sink), Unary(o.method));
    r->Begin(*stub_, o);
    return r;
  }

  Response Gateway(const Request& req) override { return gateway_(req); }

  // "/pkg.Service/Method" of a method with neither side streaming.
  static bool Unary(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return false;
    std::string full = path.substr(1);
    const size_t slash = full.find('/');
    if (slash == std::string::npos) return false;
    full[slash] = '.';
    const auto* m = ::google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
    return m != nullptr && !m->client_streaming() && !m->server_streaming();
  }
  int DirectPort() const override { return directPort_; }

  void Shutdown() override {
    util::MutexLock l(mu_);
    if (down_ || !server_) return;
    down_ = true;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }

 private:
  GrpcBackendOptions opts_;
  AgentService agent_;
  AgentSecureService secure_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::grpc::GenericStub> stub_;
  Handler gateway_;
  int directPort_ = 0;
  util::Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::expected<std::shared_ptr<GrpcBackend>, util::Error> BuildGrpcBackend(GrpcBackendOptions opts) {
  auto b = std::make_shared<Backend>(std::move(opts));
  if (util::Error err = b->Build()) return std::unexpected(err);
  return b;
}

}  // namespace kelvane::agent::api

// The module's entry behind api::NewGrpcBackend.
extern "C" std::expected<std::shared_ptr<kelvane::agent::api::GrpcBackend>, kelvane::util::Error>
kelvane_grpcmod_new_backend(kelvane::agent::api::GrpcBackendOptions opts) {
  return kelvane::agent::api::BuildGrpcBackend(std::move(opts));
}
