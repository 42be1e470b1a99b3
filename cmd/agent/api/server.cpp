#include "cmd/agent/api/server.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/h2_session.h"
#include "cmd/agent/api/request_queue.h"
#include "cmd/agent/api/server_conn.h"
#include "cmd/agent/api/server_internal.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/http_server.h"
#include "pkg/util/asio/lane_await.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/asio/ssl.h"
#include "pkg/util/asio/work_lane.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::agent::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = TlsStream;
using asioutil::DateHeader;

// Application-layer negotiation: "h2" when the client offers it (gRPC and
// REST over h2 on this same port); otherwise no answer, and HTTP/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static constexpr unsigned char kH2[] = {'h', '2'};
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kH2 && std::memcmp(in + i + 1, kH2, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool NegotiatedH2(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return len == 2 && p[0] == 'h' && p[1] == '2';
}

// The Router's trees, and the REST gateway (or the root handler) for every
// other path.
struct Dispatcher {
  std::shared_ptr<const Router> router;
  Handler root;
  std::shared_ptr<GrpcBackend> grpc;

  Response Serve(Request r) const {
    if (root) return router->Serve(std::move(r), root);
    if (!grpc) return router->Serve(std::move(r));
    GrpcBackend* g = grpc.get();
    return router->Serve(std::move(r), [g](const Request& req) { return g->Gateway(req); });
  }
};

// A request's handling on a lane: it shares what it uses with the server (a
// handler let go at the stop may end after the server is gone).
struct DispatchJob {
  std::shared_ptr<const Dispatcher> dispatch;
  Request req;
  Response operator()() { return dispatch->Serve(std::move(req)); }
};

// What a request's turn needs, carried through the initiation by pointer.
struct Turn {
  std::shared_ptr<RequestQueue> queue;
  asioutil::WorkLane* lane = nullptr;
  RequestQueue::Ticket ticket = 0;
  uint64_t conn = 0;
  std::string route;
  RequestQueue::Clock::time_point deadline;
  DispatchJob job;
  // Marks the request's connection served (true) in the step that takes it
  // off its queue, unmarks it (false) when its start then fails.
  RequestQueue::Mark mark;
  // Tests: run first in its start (ServerTestHooks::holdStartForTest).
  const std::function<void()>* hold = nullptr;
};

// The initiation of a request's turn: queued, then run on its lane; the
// coroutine resumes with its answer, or with the refusal when it left the
// queue unrun. As lane_await.h's (see there): only the pointer goes through
// Asio; the job owns what it touches, and a stop drops its resumption.
struct TurnInit {
  Turn* turn;

  template <typename Handler>
  void operator()(Handler handler) const {
    std::shared_ptr<Turn> t(turn);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto resume = std::make_shared<asioutil::lane_detail::Resumption<Handler, decltype(work)>>(std::move(handler),
                                                                                               std::move(work));
    auto* q = t->queue.get();
    const RequestQueue::Ticket ticket = t->ticket;
    const uint64_t conn = t->conn;
    const auto deadline = t->deadline;
    std::string route = t->route;
    RequestQueue::Mark mark = std::move(t->mark);
    q->Add(
        ticket, conn, std::move(route), deadline,
        [t, resume]() mutable {
          if (t->hold != nullptr && *t->hold) (*t->hold)();
          std::weak_ptr<asioutil::WorkLane::Waiter> waiter = resume;
          auto* lane = t->lane;
          // False (no handler thread could be started, or the lane stopped):
          // the queue frees the slot and refuses the request.
          return lane->Post(
              [t = std::move(t), resume = std::move(resume)]() mutable {
                Response r = t->job();
                t->queue->Done(t->route);
                resume->Deliver(Served(std::move(r)));
              },
              std::move(waiter));
        },
        [resume](RequestQueue::Refusal why) { resume->Deliver(Served(std::unexpected(why))); }, std::move(mark));
  }
};

// Counts a connection's session while it lasts (a connection closed for
// room included, while it still writes its answer).
class Counted {
 public:
  explicit Counted(std::atomic<uint64_t>& n) : n_(n) { n_++; }
  ~Counted() { n_--; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<uint64_t>& n_;
};

class ServerImpl final : public Server, private H2Host {
 public:
  ServerImpl(ServerOptions opts, std::shared_ptr<const Router> router, ServerTestHooks hooks)
      : opts_(std::move(opts)),
        hooks_(std::move(hooks)),
        router_(std::move(router)),
        dispatch_(std::make_shared<const Dispatcher>(Dispatcher{router_, opts_.root, opts_.grpc})),
        h2_(NewH2Server(*this, H2LimitsOf(opts_))),
        tls_(asio::ssl::context::tls_server),
        acceptStrand_(asio::make_strand(io_)),
        acceptor_(acceptStrand_),
        work_(asio::make_work_guard(io_)),
        limiter_(opts_.maxConnections, asioutil::GraceOf(opts_.readTimeout),
                 opts_.holdsToken ? asioutil::ConnLimiter::Proof::kToken : asioutil::ConnLimiter::Proof::kNone),
        limits_{.readTimeout = opts_.readTimeout,
                .idleTimeout = opts_.idleTimeout,
                .maxHeaderBytes = static_cast<uint32_t>(opts_.maxHeaderBytes),
                .maxBodyBytes = opts_.maxBodyBytes,
                .firstDeadlineSet = true} {}
  ~ServerImpl() override { Stop(); }

  util::Error Start() {
    boost::system::error_code ec;
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls_.use_certificate_chain(asio::buffer(opts_.certPEM), ec);
    if (!ec) tls_.use_private_key(asio::buffer(opts_.keyPEM), asio::ssl::context::pem, ec);
    if (ec) return util::Errorf("unable to load the api server's key pair: %s", ec.message());
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), SelectALPN, nullptr);

    const std::string host = opts_.address == "localhost" ? "127.0.0.1" : opts_.address;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return util::Errorf("Unable to create the api server: %v", ec.message());
    tcp::endpoint ep(addr, static_cast<unsigned short>(opts_.port));
    ec = asioutil::Listen(acceptor_, ep);
    if (ec) {
      return util::Errorf("Unable to create the api server: listen tcp %s:%d: %v", opts_.address, opts_.port,
                          ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    // Called once and not kept (what it refers to is the caller's).
    if (auto beforeAccept = std::exchange(opts_.beforeAccept, nullptr)) {
      if (util::Error err = beforeAccept(port_)) return err;
    }
    handlers_ = std::make_unique<asioutil::WorkLane>(
        asioutil::WorkLane::Options{.name = "api-handler",
                                    .threads = static_cast<size_t>(std::max(1, opts_.handlerThreads)),
                                    .onDemand = true,
                                    .stopWait = opts_.stopWait,
                                    .startThread = hooks_.startHandlerThreadForTest});
    slow_ = std::make_unique<asioutil::WorkLane>(
        asioutil::WorkLane::Options{.name = "api-slow",
                                    .threads = static_cast<size_t>(std::max(1, opts_.slowThreads)),
                                    .onDemand = true,
                                    .stopWait = opts_.stopWait,
                                    .startThread = hooks_.startHandlerThreadForTest});
    const size_t handlers = static_cast<size_t>(std::max(1, opts_.handlerThreads));
    queue_ = std::make_shared<RequestQueue>(RequestQueue::Options{
        .slots = handlers,
        .perRoute = std::min(handlers, static_cast<size_t>(std::max(1, opts_.routeHandlerThreads))),
        .onWait = [this](std::string_view route, bool routeFull) { LogWait(route, routeFull); }});
    const size_t slow = static_cast<size_t>(std::max(1, opts_.slowThreads));
    slowQueue_ = std::make_shared<RequestQueue>(RequestQueue::Options{.slots = slow, .perRoute = slow});
    asio::co_spawn(acceptStrand_, asioutil::AcceptLoop(acceptor_, limiter_, Acceptance()), asio::detached);
    for (int i = 0; i < std::max(1, opts_.ioThreads); i++) {
      auto t = util::TryStartThread("api-io", [this] { io_.run(); });
      if (!t) {
        Stop();
        return util::Errorf("Unable to create the api server: %v", t.error());
      }
      threads_.push_back(std::move(*t));
    }
    return {};
  }

  int Port() const override { return port_; }

  ServerStats Stats() const override {
    ServerStats s;
    const auto l = limiter_.GetStats();
    s.accepted = l.admitted;
    s.evicted = l.evicted;
    s.refused = l.refused;
    s.handshakeErrors = counts_.handshakeErrors.load();
    s.requestTimeouts = counts_.requestTimeouts.load();
    s.bodyResets = counts_.bodyResets.load();
    s.idleClosed = counts_.idleClosed.load();
    s.badRequests = counts_.refused.load();
    s.open = sessions_.load();
    s.waiting = limiter_.WaitingNow();
    s.shed = l.shed + counts_.shed.load();
    for (const auto* q : {queue_.get(), slowQueue_.get()}) {
      if (q == nullptr) continue;
      const RequestQueue::Stats qs = q->GetStats();
      s.queued += qs.queued;
      s.running += qs.running;
      s.slotWaits += qs.slotWaits;
      s.routeWaits += qs.routeWaits;
      s.expired += qs.expired;
      s.cancelled += qs.cancelled;
      s.unstarted += qs.unstarted;
    }
    s.cancelled += counts_.cancelledUnqueued.load();
    s.streamsRefused = counts_.streamsRefused.load();
    s.lateAnswers = counts_.lateAnswers.load();
    s.answerTimeouts = counts_.answerTimeouts.load();
    return s;
  }

  // Closes the listener and every connection (each on its strand), wakes
  // the lasting answers, ends the I/O threads, tells the lanes to stop and
  // stops the gRPC services; then waits for the lanes (a handler running is
  // waited for until the deadline, `stopWait` from now, then let go; its
  // answer is dropped either way).
  void Stop() override {
    const auto deadline = std::chrono::steady_clock::now() + opts_.stopWait;
    BeginStop(deadline);
    Stop(deadline);
  }

  void BeginStop(std::chrono::steady_clock::time_point deadline) override {
    util::MutexLock l(stopMu_);
    if (stopped_.exchange(true)) return;
    asio::post(acceptStrand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    limiter_.CloseAll();
    EndStreams(deadline);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Once no coroutine runs: the requests dropped undone unwind theirs.
    for (auto* q : {queue_.get(), slowQueue_.get()}) {
      if (q != nullptr) q->Stop();
    }
    for (auto* lane : {handlers_.get(), slow_.get()}) {
      if (lane != nullptr) lane->BeginStop();
    }
    if (opts_.grpc) opts_.grpc->Shutdown();
  }

  void Stop(std::chrono::steady_clock::time_point deadline) override {
    BeginStop(deadline);
    util::MutexLock l(stopMu_);
    if (lanesStopped_) return;
    lanesStopped_ = true;
    size_t letGo = 0;
    for (auto* lane : {handlers_.get(), slow_.get()}) {
      if (lane == nullptr) continue;
      lane->Stop(deadline);
      letGo += lane->LetGoThreads();
    }
    if (letGo > 0) {
      (void)log::Warnf("Error from the agent http API server: %d request(s) still running at the stop were let go",
                       static_cast<int>(letGo));
    }
  }

 private:
  // How the listener's connections are taken: each on a strand of its own,
  // closed for room as CloseForRoom says; refusals (every connection being
  // served) are logged at most once a minute.
  asioutil::Acceptance<tcp::acceptor, Conn> Acceptance() {
    return {.onto = [this] { return asio::any_io_executor(asio::make_strand(io_)); },
            .make = [this](tcp::socket s) { return std::make_shared<Conn>(std::move(s), tls_); },
            .close = [this](Conn& c) { CloseForRoom(c); },
            .serve =
                [this](std::shared_ptr<Conn> c, asioutil::ConnLimiter::Id id) {
                  c->id = id;
                  return Session(std::move(c));
                },
            .refused =
                [this] {
                  if (limitLog_.Due()) {
                    log::Warnf(
                        "Error from the agent http API server: %d connections are being served, refusing new ones",
                        static_cast<int>(opts_.maxConnections));
                  }
                },
            .failed =
                [](const boost::system::error_code& ec, std::chrono::milliseconds) {
                  log::Debugf("Error from the agent http API server: accept: %s", ec.message());
                }};
  }

  // Closes a connection to make room (or for the stop), on its strand: an
  // HTTP/1.1 request waiting for its turn is answered 503 unrun first, and
  // one being served ends its connection after its answer; an h2 one is
  // told GOAWAY and ends once it has answered its streams in flight
  // (H2Server). The stop closes at once.
  void CloseForRoom(Conn& c) {
    c.closedForRoom = true;
    if (c.h2 && !stopped_.load() && c.closeForRoom) {
      c.closeForRoom();
      return;
    }
    if (!c.h2 && !stopped_.load()) {
      if (c.ticket != 0 && c.queue != nullptr && c.queue->Cancel(c.ticket, RequestQueue::Refusal::Shed)) return;
      util::MutexLock l(c.useMu);
      if (c.h1Use == Use::Active) return;
    }
    beast::get_lowest_layer(c.stream).close();
  }

  // Moves one request of `c` from the use `slot` to `next`, and tells the
  // connection table when that changes what the connection is.
  void SetUse(Conn& c, Use& slot, Use next) REQUIRES(c.useMu) override {
    if (slot == next) return;
    for (auto [u, d] : {std::pair{slot, -1}, std::pair{next, 1}}) {
      if (u == Use::Queued) c.queued += d;
      if (u == Use::Active) c.active += d;
    }
    slot = next;
    // An h2 connection's queued streams make it busy: closed for room, it
    // would refuse every one, not the one a queued HTTP/1.1 connection has.
    const bool queuedIsBusy = c.h2.load(std::memory_order_relaxed);
    const Use now = c.active > 0 || (c.queued > 0 && queuedIsBusy) ? Use::Active
                    : c.queued > 0                                 ? Use::Queued
                                                                   : Use::None;
    if (now == c.told) return;
    c.told = now;
    if (now == Use::Active) {
      limiter_.Busy(c.id);
    } else if (now == Use::Queued) {
      limiter_.Queued(c.id);
    } else {
      limiter_.Waiting(c.id);
    }
  }
  void ShownAuthorization(Conn& c, std::string_view authorization) override {
    if (!opts_.holdsToken || c.proven.load(std::memory_order_relaxed)) return;
    if (!opts_.holdsToken(authorization)) return;
    c.proven.store(true, std::memory_order_relaxed);
    limiter_.Proven(c.id);
  }
  void SetH1Use(Conn& c, Use next) {
    util::MutexLock l(c.useMu);
    SetUse(c, c.h1Use, next);
  }

  // Waits for the request's turn and runs it on its lane: its answer, or
  // why it was refused unrun (its turn did not come by `deadline`, its
  // connection was closed for room, its client went). `mark` marks it
  // served in the step that takes it off the queue (RequestQueue::Mark).
  asio::awaitable<Served> WaitTurn(bool isLong, RequestQueue::Ticket ticket, uint64_t connKey, std::string route,
                                   RequestQueue::Clock::time_point deadline, Request r, RequestQueue::Mark mark) {
    std::shared_ptr<RequestQueue> q = isLong ? slowQueue_ : queue_;
    asio::steady_timer expiry(co_await asio::this_coro::executor);
    if (deadline != RequestQueue::Clock::time_point::max()) {
      expiry.expires_at(deadline);
      expiry.async_wait([q, ticket](boost::system::error_code ec) {
        if (!ec) (void)q->Cancel(ticket, RequestQueue::Refusal::Expired);
      });
    }
    auto* turn = new Turn{q,
                          isLong ? slow_.get() : handlers_.get(),
                          ticket,
                          connKey,
                          std::move(route),
                          deadline,
                          DispatchJob{dispatch_, std::move(r)},
                          std::move(mark),
                          &hooks_.holdStartForTest};
    Served served =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Served)>(TurnInit{turn}, asio::use_awaitable);
    expiry.cancel();
    if (!served) LogRefusal(served.error());
    co_return served;
  }

  // An h2 request's turn on its route's lane, within the write time from
  // now (a long route's without one).
  asio::awaitable<Served> TakeTurn(Conn& conn, Request r, RequestQueue*& queue, RequestQueue::Ticket& ticket,
                                   RequestQueue::Mark mark) override {
    Router::RouteInfo route = router_->RouteOf(r.method, r.path);
    const bool isLong = route.lane == Lane::Long;
    const auto deadline = isLong ? RequestQueue::Clock::time_point::max() : RequestQueue::Clock::now() + WriteTimeout();
    queue = isLong ? slowQueue_.get() : queue_.get();
    ticket = queue->NewTicket();
    co_return co_await WaitTurn(isLong, ticket, conn.id, std::move(route.name), deadline, std::move(r),
                                std::move(mark));
  }
  bool Stopped() const override { return stopped_.load(); }
  ServerCounts& Counts() override { return counts_; }

  void LogWait(std::string_view route, bool routeFull) {
    if (routeFull) {
      if (routeWaitLog_.Due()) {
        log::Warnf(
            "Error from the agent http API server: %d requests of %s are being served at once: the next ones wait "
            "their turn (%d so far)",
            std::max(1, std::min(opts_.handlerThreads, opts_.routeHandlerThreads)), route.empty() ? "other paths" : route,
            static_cast<int64_t>(queue_->GetStats().routeWaits));
      }
    } else if (slotWaitLog_.Due()) {
      log::Warnf("Error from the agent http API server: all %d handlers are taken: requests wait their turn (%d so far)",
                 std::max(1, opts_.handlerThreads), static_cast<int64_t>(queue_->GetStats().slotWaits));
    }
  }

  void LogRefusal(RequestQueue::Refusal why) override {
    const ServerStats st = Stats();
    switch (why) {
      case RequestQueue::Refusal::Shed:
        if (shedLog_.Due()) {
          log::Warnf(
              "Error from the agent http API server: closed a connection whose request waited its turn to make room for "
              "a new one, its request answered 503 unrun (%d so far)",
              static_cast<int64_t>(st.shed));
        }
        break;
      case RequestQueue::Refusal::Expired:
        if (expiredLog_.Due()) {
          log::Warnf(
              "Error from the agent http API server: a request waited its whole write time for a handler and was "
              "answered 503 unrun (%d so far)",
              static_cast<int64_t>(st.expired));
        }
        break;
      case RequestQueue::Refusal::Unstarted:
        if (unstartedLog_.Due()) {
          log::Warnf(
              "Error from the agent http API server: no handler thread could be started: a request was answered 503 "
              "unrun (%d so far)",
              static_cast<int64_t>(st.unstarted));
        }
        break;
      case RequestQueue::Refusal::Cancelled:
        if (cancelledLog_.Due()) {
          log::Infof(
              "Error from the agent http API server: a request whose client reset it or went away before its turn was "
              "not run (%d so far)",
              static_cast<int64_t>(st.cancelled));
        }
        break;
    }
  }

  // A request that could not be read whole: a timeout is counted (an idle
  // kept-alive connection apart), and a malformed or oversized request gets
  // its refusal; a closed or silent peer just ends the connection.
  asio::awaitable<void> ReadFailed(Conn& c, const asioutil::ReadFailure& why) {
    const boost::system::error_code& ec = why.ec;
    if (ec == beast::error::timeout) {
      if (why.Idle()) {
        counts_.idleClosed++;
        log::Debugf("Error from the agent http API server: closed an idle connection");
      } else {
        counts_.requestTimeouts++;
        log::Debugf("Error from the agent http API server: no whole request within the read time");
      }
      co_return;
    }
    if (!asioutil::Refusable(ec)) co_return;
    const asioutil::ReadRefusal answer = asioutil::RefusalOf(ec);
    Response refusal = ErrorReply(static_cast<int>(answer.status), answer.text);
    counts_.refused++;
    log::Debugf("Error from the agent http API server: refused a request: %s", ec.message());
    c.stream.next_layer().expires_after(WriteTimeout());
    const bool written = co_await Write(c.stream, std::move(refusal), 11, false);
    (void)written;  // the connection ends either way
  }

  // The TLS handshake, then the connection's HTTP/2 session or its HTTP/1.1
  // requests (their first head within the handshake's time), then the close
  // alert.
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn) {
    const Counted open(sessions_);
    Stream& stream = conn->stream;
    // Small answers go out at once, not after the peer's delayed ACK.
    boost::system::error_code nodelay;
    stream.next_layer().socket().set_option(tcp::no_delay(true), nodelay);
    stream.next_layer().expires_after(opts_.readTimeout);
    boost::system::error_code hec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
    if (hec) {
      if (!conn->closedForRoom) counts_.handshakeErrors++;
      log::Debugf("Error from the agent http API server: TLS handshake error: %s", hec.message());
      co_return;
    }
    if (NegotiatedH2(stream.native_handle())) {
      co_await h2_->Serve(conn);
      co_return;
    }
    auto serve = [this, &conn](asioutil::HttpRequest& req) { return Serve(conn, req); };
    auto failed = [this, &conn](const asioutil::ReadFailure& why) { return ReadFailed(*conn, why); };
    co_await asioutil::ServeRequests(stream, limits_, serve, failed);
    if (conn->closedForRoom) co_return;
    // The close alert; the connection may be closed for room meanwhile.
    SetH1Use(*conn, Use::None);
    stream.next_layer().expires_after(std::chrono::seconds(1));
    boost::system::error_code sec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, sec));
  }

  // One HTTP/1.1 request: its turn on its lane, its answer written within
  // the write time. False: the connection ends.
  asio::awaitable<bool> Serve(const std::shared_ptr<Conn>& conn, asioutil::HttpRequest& req) {
    Stream& stream = conn->stream;
    Request r;
    r.method = std::string(req.method_string().data(), req.method_string().size());
    std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.authorization = std::string(req[bhttp::field::authorization]);
    ShownAuthorization(*conn, r.authorization);
    r.contentType = std::string(req[bhttp::field::content_type]);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    Router::RouteInfo route = router_->RouteOf(r.method, r.path);
    const bool isLong = route.lane == Lane::Long;
    const bool changesState = r.method != "GET" && r.method != "HEAD";
    // The write deadline runs from the request's arrival; a long route's
    // from its handler's end. The write time is the one of now.
    const auto writeTimeout = WriteTimeout();
    const auto writeDeadline = std::chrono::steady_clock::now() + writeTimeout;
    if (!isLong) stream.next_layer().expires_after(writeTimeout);
    SetH1Use(*conn, Use::Queued);
    conn->queue = isLong ? slowQueue_.get() : queue_.get();
    conn->ticket = conn->queue->NewTicket();
    // Served from the step that takes it off the queue: a close for room
    // that finds it gone finds it served and lets its answer be written.
    Served served =
        co_await WaitTurn(isLong, conn->ticket, conn->id, std::move(route.name),
                          isLong ? RequestQueue::Clock::time_point::max() : writeDeadline, std::move(r),
                          [this, c = conn.get()](bool serving) { SetH1Use(*c, serving ? Use::Active : Use::Queued); });
    conn->ticket = 0;
    if (stopped_.load()) co_return false;
    if (!served) {
      // Refused unrun: told so, and the connection ends.
      SetH1Use(*conn, Use::Active);
      stream.next_layer().expires_after(std::min(writeTimeout, std::chrono::milliseconds(1000)));
      const bool written = co_await Write(stream, RefusalReply(served.error()), version, false);
      (void)written;  // the connection ends either way
      co_return false;
    }
    Response resp = std::move(*served);
    if (isLong) {
      stream.next_layer().expires_after(writeTimeout);
    } else if (std::chrono::steady_clock::now() >= writeDeadline) {
      if (!changesState) {
        // The handler took the whole write time: its answer is lost.
        log::Debugf("Error from the agent http API server: an answer not ready within the write time was dropped");
        if (resp.stream) resp.stream->Close();
        co_return false;
      }
      // Its change took effect: the client is told, within a write time
      // from now.
      counts_.lateAnswers++;
      if (lateLog_.Due()) {
        log::Infof(
            "Error from the agent http API server: the answer of a %s request ready after the write time was sent "
            "all the same (%d so far)",
            std::string(req.method_string()), static_cast<int64_t>(counts_.lateAnswers.load()));
      }
      stream.next_layer().expires_after(writeTimeout);
    }
    if (resp.stream) {
      // A lasting answer ends its connection.
      co_await WriteStream(stream, std::move(resp), version);
      co_return false;
    }
    const bool written = co_await Write(stream, std::move(resp), version, keep && !conn->closedForRoom);
    if (!written || !keep || conn->closedForRoom) co_return false;
    SetH1Use(*conn, Use::None);
    co_return true;
  }

  // Writes the answer within the deadline already set on the stream.
  asio::awaitable<bool> Write(Stream& stream, Response resp, unsigned version, bool keep) {
    if (!resp.trailers.empty()) co_return co_await WriteWithTrailers(stream, std::move(resp), version, keep);
    asioutil::HttpResponse out{static_cast<bhttp::status>(resp.status), version};
    out.set(bhttp::field::date, DateHeader());
    if (!resp.contentType.empty()) {
      out.set(bhttp::field::content_type, resp.contentType);
    } else if (!resp.body.empty()) {
      out.set(bhttp::field::content_type, SniffType(resp.body));
    }
    for (auto& [k, v] : resp.headers) out.set(k, v);
    out.body() = std::move(resp.body);
    co_return co_await asioutil::WriteResponse(stream, out, keep);
  }

  // An answer with trailers: chunked, the body as one chunk, the trailers
  // after the last one.
  asio::awaitable<bool> WriteWithTrailers(Stream& stream, Response resp, unsigned version, bool keep) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(resp.status), version};
    head.set(bhttp::field::date, DateHeader());
    if (!resp.contentType.empty()) head.set(bhttp::field::content_type, resp.contentType);
    for (auto& [k, v] : resp.headers) head.set(k, v);
    head.chunked(true);
    head.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    boost::system::error_code ec;
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !resp.body.empty()) {
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(resp.body)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return false;
    bhttp::fields trailers;
    for (auto& [k, v] : resp.trailers) trailers.insert(k, v);
    co_await asio::async_write(stream, bhttp::make_chunk_last(trailers), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Sends the head, then the stream's parts as chunks. Waiting for the next
  // part has no deadline; each write must be taken within the write time, so
  // a client that stops reading is dropped. Every second without news the
  // socket is checked for the client's end.
  asio::awaitable<void> WriteStream(Stream& stream, Response resp, unsigned version) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // Registered while it lasts, so that Stop can wake it.
    struct OnExit {
      ServerImpl* self;
      std::shared_ptr<BodyStream> body;
      asio::steady_timer* timer;
      ~OnExit() {
        body->Close();
        util::MutexLock l(self->streamsMu_);
        self->streams_.erase(timer);
        self->streamsDone_.NotifyAll();
      }
    } guard{this, resp.stream, timer.get()};
    {
      util::MutexLock l(streamsMu_);
      streams_.emplace(timer.get(), timer);
    }
    BodyStream& body = *resp.stream;
    auto pending = std::make_shared<std::atomic<bool>>(false);
    body.SetWaker([timer, pending] {
      pending->store(true);
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });

    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(resp.status), version};
    head.set(bhttp::field::date, DateHeader());
    if (!resp.contentType.empty()) head.set(bhttp::field::content_type, resp.contentType);
    for (auto& [k, v] : resp.headers) head.set(k, v);
    head.chunked(true);
    head.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    boost::system::error_code ec;
    stream.next_layer().expires_after(WriteTimeout());
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && !stopped_.load()) {
      pending->store(false);
      std::string part;
      const bool more = body.Read(part);
      if (!part.empty()) {
        stream.next_layer().expires_after(WriteTimeout());
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(part)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          log::Debugf("Error from the agent http API server: dropped a streaming client: %s", ec.message());
          break;
        }
      }
      if (!more) {
        stream.next_layer().expires_after(WriteTimeout());
        co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (PeerLeft(stream.next_layer().socket().native_handle())) break;
      if (!part.empty() || pending->load()) continue;
      stream.next_layer().expires_never();
      timer->expires_after(std::chrono::seconds(1));
      boost::system::error_code tec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, tec));
    }
    body.SetWaker({});
  }

  std::chrono::milliseconds WriteTimeout() const override {
    if (!opts_.writeTimeoutOf) return opts_.writeTimeout;
    return std::max(std::chrono::milliseconds(1), opts_.writeTimeoutOf());
  }

  // Wakes every lasting answer so it sees the stop and ends (closing its
  // stream) while the threads still run; one stuck in a slow write is left
  // to the io context's end after a bounded wait.
  void EndStreams(std::chrono::steady_clock::time_point deadline) {
    util::MutexLock l(streamsMu_);
    for (auto& [p, weak] : streams_) {
      asio::post(p->get_executor(), [w = weak] {
        if (auto t = w.lock()) t->cancel();
      });
    }
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    (void)streamsDone_.WaitUntil(l, until, [this]() REQUIRES(streamsMu_) { return streams_.empty(); });
  }

  // True when the client closed its side or sent something (a streaming
  // client has nothing more to say: a close alert or a new request ends it).
  static bool PeerLeft(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  ServerOptions opts_;
  const ServerTestHooks hooks_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const Dispatcher> dispatch_;
  // Sessions running: the open connections. Before io_: a session's frame
  // may end with io_ (and so may an h2 one's, which uses the counts and
  // the h2 side).
  std::atomic<uint64_t> sessions_{0};
  ServerCounts counts_;
  std::unique_ptr<H2Server> h2_;
  asio::io_context io_;
  asio::ssl::context tls_;
  // The acceptor's own strand: accepting and closing it.
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  // Keeps the I/O threads running while every coroutine waits for a lane.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asioutil::ConnLimiter limiter_;
  // An HTTP/1.1 connection's requests (the first head within the TLS
  // handshake's time).
  const asioutil::RequestLimits limits_;
  std::unique_ptr<asioutil::WorkLane> handlers_;
  std::unique_ptr<asioutil::WorkLane> slow_;
  // The turns of the requests of each lane (shared with their jobs).
  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<RequestQueue> slowQueue_;
  log::Throttle limitLog_;
  log::Throttle routeWaitLog_;
  log::Throttle slotWaitLog_;
  log::Throttle shedLog_;
  log::Throttle expiredLog_;
  log::Throttle cancelledLog_;
  log::Throttle unstartedLog_;
  log::Throttle lateLog_;
  std::vector<std::thread> threads_;
  // Held by each half of the stop (a second stop waits for the first).
  util::Mutex stopMu_;
  std::atomic<bool> stopped_{false};  // set under stopMu_
  bool lanesStopped_ GUARDED_BY(stopMu_) = false;
  int port_ = 0;
  // The lasting answers being sent, by their wake-up timer.
  util::Mutex streamsMu_;
  util::CondVar streamsDone_;
  std::map<asio::steady_timer*, std::weak_ptr<asio::steady_timer>> streams_ GUARDED_BY(streamsMu_);
};

}  // namespace

// The answer of a request refused unrun.
Response RefusalReply(RequestQueue::Refusal why) {
  const char* text = "the agent's API is busy: the request waited its turn and was not run";
  if (why == RequestQueue::Refusal::Expired) {
    text = "the agent's API is busy: the request waited its whole write time and was not run";
  } else if (why == RequestQueue::Refusal::Unstarted) {
    text = "the agent's API is busy: no handler could be started and the request was not run";
  }
  Response r = ErrorReply(503, text);
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

// The content type of an answer whose handler set none.
std::string SniffType(std::string_view body) {
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::expected<std::unique_ptr<Server>, util::Error> Listen(const ServerOptions& opts,
                                                           std::shared_ptr<const Router> router) {
  return ListenForTest(opts, std::move(router), {});
}

std::expected<std::unique_ptr<Server>, util::Error> ListenForTest(const ServerOptions& opts,
                                                                  std::shared_ptr<const Router> router,
                                                                  ServerTestHooks hooks) {
  auto s = std::make_unique<ServerImpl>(opts, std::move(router), std::move(hooks));
  if (util::Error err = s->Start()) return std::unexpected(err);
  return s;
}

}  // namespace kelvane::agent::api
