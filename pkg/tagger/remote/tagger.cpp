/*
 * Answers tag queries from a local mirror of the agent's entities, kept current over one gRPC
 * stream. Init opens the stream and starts a receive thread, which takes responses one at a time,
 * converts them and applies them to the mirror, and the mirror passes them on to subscribers. When
 * a stream ends or stays silent too long the thread opens another, whose first response replaces
 * the whole mirror; until then queries see the old contents. The tagger's mutex may be held while
 * a stream's is taken, and no gRPC callback takes the tagger's.
 */
#include "pkg/tagger/remote/tagger.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/status/health/health.h"
#include "pkg/tagger/subscriber/subscriber.h"
#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::tagger::remote {
namespace {

namespace pb = ::zephrel::model::v1;
namespace pbapi = ::zephrel::api::v1;

// Doubles as a marker for "stopped": callers recognise it by comparing the whole message, so
// wrapping it in another error would hide it from them.
constexpr const char* kNotStarted = "tagger stream not started";

const char* CodeName(::grpc::StatusCode c) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering from 0 (OK) to
  // 16 (Unauthenticated); DEADLINE_EXCEEDED is 4 and gives "DeadlineExceeded".
  static constexpr const char* kNames[] = {"OK",
                                           "Canceled",
                                           "Unknown",
                                           "InvalidArgument",
                                           "DeadlineExceeded",
                                           "NotFound",
                                           "AlreadyExists",
                                           "PermissionDenied",
                                           "ResourceExhausted",
                                           "FailedPrecondition",
                                           "Aborted",
                                           "OutOfRange",
                                           "Unimplemented",
                                           "Internal",
                                           "Unavailable",
                                           "DataLoss",
                                           "Unauthenticated"};
  const int i = static_cast<int>(c);
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

util::Error StatusErr(const ::grpc::Status& s) {
  return util::Errorf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message());
}

std::string SplitPrefix(std::string_view id) {
  const size_t at = id.find("://");
  return at == std::string_view::npos ? std::string() : std::string(id.substr(0, at));
}

// The entities mirrored from the agent and their subscribers.
class Store {
 public:
  // Applies one response's events; with `replace` the store first forgets
  // what it held (subscribers hear of each as deleted).
  void ProcessEvents(const types::EntityEventBatch& events, bool replace) {
    // Held through the notifications too, so subscribers get batches in the order in which the
    // store changed.
    util::WriterLock l(mu_);
    if (replace && !store_.empty()) {
      types::EntityEventBatch gone;
      // The deletions go out as a batch of their own before the new events. If the store held a
      // and b and the new batch adds b and c, subscribers hear a and b deleted, then b and c
      // added.
      for (const auto& [id, e] : store_) gone.push_back({types::EventTypeDeleted, types::Entity{.ID = id}});
      subs_.Notify(gone);
      store_.clear();
    }
    for (const auto& ev : events) {
      switch (ev.EventType) {
        case types::EventTypeAdded:
        case types::EventTypeModified:
          telemetry::UpdatedEntities().Inc();
          // Added and modified are treated alike: a modification of an unknown ID inserts it, and
          // an addition of a known one overwrites it.
          store_[ev.Entity.ID] = ev.Entity;
          break;
        case types::EventTypeDeleted:
          store_.erase(ev.Entity.ID);
          break;
        default:
          break;
      }
    }
    subs_.Notify(events);
  }

  std::optional<types::Entity> Get(std::string_view id) {
    util::ReaderLock l(mu_);
    auto it = store_.find(std::string(id));
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<types::Entity> All() {
    util::ReaderLock l(mu_);
    std::vector<types::Entity> out;
    out.reserve(store_.size());
    for (const auto& [id, e] : store_) out.push_back(e);
    return out;
  }

  subscriber::Queue Subscribe(collectors::TagCardinality c) {
    // The snapshot and the subscription happen under one lock. ProcessEvents needs it for writing,
    // so no batch can fall between the two and be missed, or be delivered on top of a snapshot
    // that already includes it.
    util::ReaderLock l(mu_);
    types::EntityEventBatch initial;
    for (const auto& [id, e] : store_) initial.push_back({types::EventTypeAdded, e});
    return subs_.Subscribe(c, initial);
  }
  void Unsubscribe(const subscriber::Queue& q) { subs_.Unsubscribe(q); }

  void CollectTelemetry() {
    // Taken for writing although the entities are only read, because the counts in telemetry_
    // change.
    util::WriterLock l(mu_);
    for (const auto& [id, e] : store_) telemetry_[SplitPrefix(id)] += 1;
    for (auto& [prefix, n] : telemetry_) {
      telemetry::StoredEntities().Set(n, {"remote", prefix});
      // The count is reset but the prefix stays in the map. When the last entity of a prefix goes,
      // the next pass therefore publishes 0 for it instead of leaving the old figure standing.
      n = 0;
    }
  }

 private:
  util::SharedMutex mu_;
  std::map<std::string, types::Entity> store_ GUARDED_BY(mu_);
  std::map<std::string, double> telemetry_ GUARDED_BY(mu_);
  subscriber::Subscriber subs_;
};

// One entity stream: its reads, one at a time, waited for by the receive
// thread. It lives until gRPC is done with it (OnDone); a hold keeps that
// back while the receive thread may still start a read.
class Stream final : public ::grpc::ClientReadReactor<pb::StreamTagsResponse> {
 public:
  // Before Begin only.
  ::grpc::ClientContext& ctx() { return *ctx_; }

  void Begin(pbapi::AgentSecure::Stub& stub) {
    req_.set_cardinality(pb::HIGH);
    stub.async()->TaggerStreamEntities(ctx_.get(), &req_, this);
    // Next starts reads from outside gRPC's callbacks, so the call must not finish between two
    // reads. The hold is taken before StartCall, and OnDone cannot come until it is removed.
    AddHold();
    {
      util::MutexLock l(mu_);
      // Set before the read is started, so that Next waits for this one instead of starting a
      // second into the same resp_.
      reading_ = true;
    }
    StartRead(&resp_);
    StartCall();
  }

  // Until the server's headers or the call's end (or `limit`): the call's
  // error when it ended first.
  std::optional<::grpc::Status> AwaitOpen(std::chrono::milliseconds limit) {
    util::MutexLock l(mu_);
    // A refused call brings no headers, so the wait then ends through done_. That works because
    // the failed first read drops the hold in OnReadDone.
    if (!cv_.WaitFor(l, limit, [this]() REQUIRES(mu_) { return headers_ || done_; })) {
      return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "timed out waiting for the stream");
    }
    // A call that sent headers and has already ended still counts as open; Next reports its end.
    if (done_ && !headers_) return status_;
    return std::nullopt;
  }

  // The next response, waiting at most `limit`: nullopt on time-out; a
  // response, or false once the stream has ended.
  enum class Got { Response, Ended, TimedOut };
  Got Next(std::chrono::milliseconds limit, pb::StreamTagsResponse* out) {
    util::MutexLock l(mu_);
    // Starts a read only when none is pending and the last response has been taken, so resp_ is
    // never overwritten unread. After a time-out the old read is still pending, and another call
    // would wait for that same one.
    if (!have_ && !reading_ && !ended_ && holding_) {
      reading_ = true;
      StartRead(&resp_);
    }
    if (!cv_.WaitFor(l, limit, [this]() REQUIRES(mu_) { return have_ || ended_; })) return Got::TimedOut;
    // have_ is looked at before the end is reported, so a response already read is still
    // delivered.
    if (!have_) return Got::Ended;
    have_ = false;
    out->Swap(&resp_);
    resp_.Clear();
    return Got::Response;
  }

  // Cancels the call unless it has finished.
  void Cancel() {
    util::MutexLock l(mu_);
    // OnDone destroys the context and sets done_ under the same lock, so this check also keeps
    // ctx_ from being used when null.
    if (!done_) ctx_->TryCancel();
  }

  // Cancels the call and waits for gRPC to be done with it.
  ::grpc::Status CancelAndWait() {
    // Needs a stream that has begun, because only OnDone sets done_. A repeated call finds it set
    // and returns the same status at once.
    util::MutexLock l(mu_);
    // A finished call is left alone: cancelling it just before its context
    // goes away races gRPC's own clean-up.
    if (!done_) ctx_->TryCancel();
    // The hold may go only when no read is in flight. Cancelling makes a pending read complete; if
    // it fails, OnReadDone has already dropped the hold, and if it still brought a response the
    // hold is dropped below.
    cv_.Wait(l, [this]() REQUIRES(mu_) { return !reading_; });
    if (holding_) {
      holding_ = false;
      RemoveHold();
    }
    cv_.Wait(l, [this]() REQUIRES(mu_) { return done_; });
    return status_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    util::MutexLock l(mu_);
    headers_ = headers_ || ok;
    cv_.NotifyAll();
  }
  void OnReadDone(bool ok) override {
    util::MutexLock l(mu_);
    reading_ = false;
    have_ = ok;
    if (!ok) {
      ended_ = true;
      // holding_ makes sure the hold is removed once, here or in CancelAndWait. No more reads can
      // follow a failed one, so there is nothing left to hold the call for.
      if (holding_) {
        holding_ = false;
        RemoveHold();
      }
    }
    cv_.NotifyAll();
  }
  void OnDone(const ::grpc::Status& s) override {
    util::MutexLock l(mu_);
    status_ = s;
    done_ = true;
    // The call's context goes with the call, here on gRPC's thread.
    ctx_.reset();
    // Notified with the lock held: CancelAndWait cannot return, and let its caller release this
    // object, before the notification is finished.
    cv_.NotifyAll();
  }

 private:
  std::unique_ptr<::grpc::ClientContext> ctx_ = std::make_unique<::grpc::ClientContext>();
  pb::StreamTagsRequest req_;
  pb::StreamTagsResponse resp_;
  util::Mutex mu_;
  util::CondVar cv_;
  ::grpc::Status status_ GUARDED_BY(mu_);
  bool headers_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;
  bool have_ GUARDED_BY(mu_) = false;  // a response read and not yet taken
  bool ended_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = true;
  bool done_ GUARDED_BY(mu_) = false;
};

// Keeps the order of the events. One of an unknown type is logged and left out, so the batch can
// be shorter than the response.
types::EntityEventBatch ConvertResponse(const pb::StreamTagsResponse& resp) {
  types::EntityEventBatch out;
  out.reserve(static_cast<size_t>(resp.events_size()));
  for (const auto& ev : resp.events()) {
    types::EntityEvent e;
    switch (ev.type()) {
      case pb::ADDED:
        e.EventType = types::EventTypeAdded;
        break;
      case pb::MODIFIED:
        e.EventType = types::EventTypeModified;
        break;
      case pb::DELETED:
        e.EventType = types::EventTypeDeleted;
        break;
      default: {
        const std::string& name = pb::EventType_Name(ev.type());
        log::Warnf("error processing event received from remote tagger: %s",
                   util::Errorf("unknown event type: %q", name.empty() ? std::to_string(ev.type()) : name));
        continue;
      }
    }
    const pb::Entity& in = ev.entity();
    e.Entity.ID = in.id().prefix() + "://" + in.id().uid();
    e.Entity.HighCardinalityTags.assign(in.highcardinalitytags().begin(), in.highcardinalitytags().end());
    e.Entity.OrchestratorCardinalityTags.assign(in.orchestratorcardinalitytags().begin(),
                                                in.orchestratorcardinalitytags().end());
    e.Entity.LowCardinalityTags.assign(in.lowcardinalitytags().begin(), in.lowcardinalitytags().end());
    e.Entity.StandardTags.assign(in.standardtags().begin(), in.standardtags().end());
    out.push_back(std::move(e));
  }
  return out;
}

class RemoteTagger final : public Tagger {
 public:
  explicit RemoteTagger(Options o) : opts_(std::move(o)) {}
  ~RemoteTagger() override { (void)Stop(); }

  util::Error AccumulateTagsFor(std::string_view entity, collectors::TagCardinality c,
                                tagset::TagAccumulator& acc) override {
    auto tags = Tag(entity, c);
    // An unknown entity yields an empty list here, not an error, so nothing is appended.
    if (tags) acc.AppendAll(*tags);
    return {};
  }

  std::expected<types::Entity, util::Error> GetEntity(std::string_view entity) override {
    auto e = store_.Get(entity);
    if (!e) return std::unexpected(util::Error("Entity not found for entityID"));
    return *e;
  }

  util::Error Init() override {
    health_ = health::RegisterLiveness("tagger");
    nextTick_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    util::Error err = StartStream(opts_.initTimeout);
    // The tagger was stopped while connecting. That is not a failure of Init, and no receive
    // thread is started.
    if (err && err.message() == kNotStarted) return {};
    if (err) return err;
    log::Infof("remote tagger initialized successfully");
    // Started only once a stream is up. Until here Init alone uses the connection members, which
    // is why they need no lock.
    auto t = util::TryStartThread("remote-tagger", [this] { Run(); });
    if (!t) return t.error();
    thread_ = std::move(*t);
    return {};
  }

  TaggerListResponse List(collectors::TagCardinality) override {
    TaggerListResponse r;
    for (const auto& e : store_.All()) {
      // The requested cardinality is ignored and the high-cardinality view is listed, under the
      // single source name "remote".
      r.Entities[e.ID].Tags["remote"] = e.GetTags(collectors::HighCardinality);
    }
    return r;
  }

  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view entity) override {
    auto e = store_.Get(entity);
    if (!e) return std::vector<std::string>{};
    return e->StandardTags;
  }

  util::Error Stop() override {
    {
      util::MutexLock l(mu_);
      if (stopped_) return {};
      stopped_ = true;
      // Cancelling ends a read that Next is waiting for, and the notification below ends a
      // back-off in Sleep; together they let the receive thread reach its next check of stopped_.
      if (stream_) stream_->Cancel();
      cv_.NotifyAll();
    }
    // Joined without mu_, since the receive thread takes it to see stopped_ and would otherwise
    // never finish.
    if (thread_.joinable()) thread_.join();
    {
      util::MutexLock l(mu_);
      // Waiting with mu_ held works because the stream's callbacks need only the stream's own
      // mutex.
      if (stream_) (void)stream_->CancelAndWait();
      stream_.reset();
    }
    if (health_) {
      if (util::Error err = health::Deregister(health_)) return err;
    }
    log::Infof("remote tagger stopped successfully");
    return {};
  }

  subscriber::Queue Subscribe(collectors::TagCardinality c) override { return store_.Subscribe(c); }

  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                           collectors::TagCardinality c) override {
    auto e = store_.Get(entity);
    if (!e) {
      telemetry::QueriesByCardinality(c).EmptyTags->Inc();
      return std::vector<std::string>{};
    }
    telemetry::QueriesByCardinality(c).Success->Inc();
    return e->GetTags(c);
  }

  void Unsubscribe(const subscriber::Queue& q) override { store_.Unsubscribe(q); }

 private:
  bool Stopped() {
    util::MutexLock l(mu_);
    return stopped_;
  }

  // Waits `d` unless the tagger is stopped first (then false).
  bool Sleep(std::chrono::milliseconds d) {
    util::MutexLock l(mu_);
    // WaitFor returns the predicate's value, so true from here means that the full time passed
    // without a stop.
    return !cv_.WaitFor(l, d, [this]() REQUIRES(mu_) { return stopped_; });
  }

  // Retries with growing, jittered waits until a stream is up, `maxElapsed`
  // has passed (0: no limit), or the tagger is stopped.
  util::Error StartStream(std::chrono::milliseconds maxElapsed) {
    const auto begin = std::chrono::steady_clock::now();
    double interval = static_cast<double>(opts_.retryInitial.count());
    std::mt19937_64 rng(std::random_device{}());
    for (;;) {
      util::Error err = Attempt();
      if (!err || err.message() == kNotStarted) return err;
      // Checked after a failed attempt and before the next wait, so the total can exceed the limit
      // by one wait and one attempt.
      if (maxElapsed.count() > 0 && std::chrono::steady_clock::now() - begin > maxElapsed) return err;
      // The wait is drawn from half to one and a half times the interval, which then grows by
      // half. Starting from 500 ms, the first wait is 250 to 750 ms and the second 375 to 1125 ms.
      // The interval stops at 5 minutes, so a single wait can reach 7.5 minutes.
      std::uniform_real_distribution<double> jitter(0.5 * interval, 1.5 * interval);
      if (!Sleep(std::chrono::milliseconds(static_cast<int64_t>(jitter(rng))))) return util::Error(kNotStarted);
      interval = std::min(interval * 1.5, 5.0 * 60 * 1000);
    }
  }

  util::Error Attempt() {
    if (Stopped()) return util::Error(kNotStarted);
    auto fail = [](util::Error err) {
      log::Infof("unable to establish stream, will possibly retry: %s", err);
      return err;
    };
    // The token and the certificate are fetched anew for each attempt, so a retry picks up values
    // that changed after the last one.
    auto token = opts_.token();
    if (!token) return fail(util::Errorf("unable to fetch authentication token: %w", token.error()));
    auto cert = opts_.caCert();
    if (!cert) return fail(util::Errorf("unable to read the agent's certificate: %w", cert.error()));
    if (!stub_ || *cert != cert_) {
      // A new certificate (the agent restarted): a new channel trusting it.
      ::grpc::SslCredentialsOptions so;
      // Only a server whose certificate chains to this PEM is accepted, which is why a changed
      // certificate needs a new channel.
      so.pem_root_certs = *cert;
      channel_ = ::grpc::CreateChannel(opts_.target, ::grpc::SslCredentials(so));
      stub_ = pbapi::AgentSecure::NewStub(channel_);
      cert_ = *cert;
    }
    auto s = std::make_shared<Stream>();
    // Metadata leaves with the call, so it has to be on the context before Begin.
    s->ctx().AddMetadata("authorization", "Bearer " + *token);
    {
      util::MutexLock l(mu_);
      // Checked under the lock that publishes the stream. Either Stop came first and is seen here,
      // or Stop finds stream_ set and cancels it, even during AwaitOpen.
      if (stopped_) return util::Error(kNotStarted);
      stream_ = s;
    }
    s->Begin(*stub_);
    if (auto st = s->AwaitOpen(std::chrono::seconds(30))) {
      (void)s->CancelAndWait();
      {
        util::MutexLock l(mu_);
        stream_.reset();
      }
      // A stop cancels the call, which looks like any other failure; reporting it as not started
      // keeps StartStream from retrying.
      if (Stopped()) return util::Error(kNotStarted);
      return fail(StatusErr(*st));
    }
    log::Infof("tagger stream established successfully");
    return {};
  }

  void Run() {
    for (;;) {
      if (Stopped()) return;
      if (std::chrono::steady_clock::now() >= nextTick_) {
        store_.CollectTelemetry();
        // Advanced from the planned time, not from now, so the one-minute rhythm does not drift.
        // After a long reconnect the missed ticks are made up, one per turn of the loop.
        nextTick_ += std::chrono::minutes(1);
      }
      if (health_) (void)health_.C()->TryRecv();
      std::shared_ptr<Stream> s;
      {
        util::MutexLock l(mu_);
        s = stream_;
      }
      util::Error err;
      pb::StreamTagsResponse resp;
      if (!s) {
        err = util::Error(kNotStarted);
      } else {
        switch (s->Next(opts_.recvTimeout, &resp)) {
          case Stream::Got::Response:
            telemetry::Receives().Inc();
            log::Debugf("remote tagger: %d events received", resp.events_size());
            // The first response after a connect is taken as the complete state and replaces the
            // mirror; later ones are applied on top of it.
            store_.ProcessEvents(ConvertResponse(resp), !ready_);
            ready_ = true;
            continue;
          case Stream::Got::TimedOut:
            // One read at a time: the pending one ends with the call.
            (void)s->CancelAndWait();
            err = StatusErr(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "timed out waiting for operation"));
            break;
          case Stream::Got::Ended: {
            ::grpc::Status st = s->CancelAndWait();
            // A stream that the server closes with OK is still a loss for the tagger, so it is
            // reported as an error with the text "EOF".
            err = StatusErr(st.ok() ? ::grpc::Status(::grpc::StatusCode::UNKNOWN, "EOF") : st);
            break;
          }
        }
      }
      {
        util::MutexLock l(mu_);
        if (stream_ == s) stream_.reset();
      }
      // Checked before the error is counted, so a stream ended by Stop is not recorded as a stream
      // failure.
      if (Stopped()) return;
      telemetry::ClientStreamErrors().Inc();
      // Makes the first response of the next stream replace the mirror. Entities deleted while
      // disconnected disappear then, as no deletion event for them was received.
      ready_ = false;
      log::Warnf("error received from remote tagger: %s", err);
      // A limit of 0 means no limit, so this returns only when a stream is up or the tagger has
      // been stopped.
      if (util::Error serr = StartStream(std::chrono::milliseconds(0))) {
        if (serr.message() == kNotStarted) return;
        log::Warnf("error received trying to start stream: %s", serr);
      }
    }
  }

  Options opts_;
  Store store_;
  health::Handle health_;
  std::chrono::steady_clock::time_point nextTick_;
  // The receive thread's (and Init's, before it starts).
  bool ready_ = false;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pbapi::AgentSecure::Stub> stub_;
  // The PEM that channel_ was built with; Attempt compares it with the current file contents.
  std::string cert_;
  std::thread thread_;

  util::Mutex mu_;
  util::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Shared so that the receive thread can wait on its own copy without holding mu_ while Stop
  // reaches the same stream to cancel it.
  std::shared_ptr<Stream> stream_ GUARDED_BY(mu_);
};

}  // namespace

Options OptionsFromConfig(const config::Config& cfg) {
  Options o;
  auto ipc = config::GetIPCAddress(cfg);
  // Without a usable IPC address the host is localhost; with cmd_port 7000 the target is then
  // "localhost:7000".
  o.target = (ipc ? *ipc : std::string("localhost")) + ":" + std::to_string(cfg.GetInt("cmd_port"));
  const config::Config* c = &cfg;
  // Keeps a pointer to the configuration, which must therefore outlive these options and the
  // tagger made from them.
  o.token = [c] { return ::kelvane::api::security::FetchAuthToken(*c); };
  const std::string certPath = ::kelvane::api::security::GetIPCCertFilepath(cfg);
  o.caCert = [certPath]() -> std::expected<std::string, util::Error> {
    // The path is fixed now but the file is read at each call, which is how Attempt notices a new
    // certificate.
    std::ifstream in(certPath, std::ios::binary);
    if (!in) return std::unexpected(util::Errorf("open %s: no such file or directory", certPath));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // With 0 seconds Init has no time limit and goes on retrying until a stream is up or the tagger
  // is stopped.
  o.initTimeout = std::chrono::seconds(cfg.GetInt("remote_tagger_timeout_seconds"));
  return o;
}

std::shared_ptr<Tagger> NewTagger(Options opts) { return std::make_shared<RemoteTagger>(std::move(opts)); }

}  // namespace kelvane::tagger::remote

// The remote tagger of a configuration, as spanhub's gRPC module's entry.
extern "C" std::shared_ptr<kelvane::tagger::Tagger> kelvane_grpcmod_remote_tagger_new(const kelvane::config::Config& cfg) {
  // The tagger is returned unconnected: its mirror stays empty until the caller runs Init. The
  // configuration must live as long as the tagger does.
  return kelvane::tagger::remote::NewTagger(kelvane::tagger::remote::OptionsFromConfig(cfg));
}
