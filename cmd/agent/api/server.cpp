#include "cmd/agent/api/server.h"

#include <nghttp2/nghttp2.h>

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
#include "cmd/agent/api/request_queue.h"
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
using Stream = beast::ssl_stream<beast::tcp_stream>;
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

// What a request is to its connection's place in the connection table:
// nothing (done, or not yet whole), waiting for its turn, or being served
// (its handler running, its answer being written, an h2 stream being read).
enum class Use { None, Queued, Active };

// One connection: its stream (bound to its strand) and its place in the
// connection table. Only its session coroutine and handlers posted to its
// strand touch the stream.
struct Conn : MarkLock {
  Conn(tcp::socket sock, asio::ssl::context& tls) : stream(beast::tcp_stream(std::move(sock)), tls) {}
  Stream stream;
  asioutil::ConnLimiter::Id id = 0;
  bool closedForRoom = false;  // on the strand only
  // Set on the strand before its first stream; read by SetUse on any thread.
  std::atomic<bool> h2{false};
  // HTTP/1.1: the request waiting for its turn (on the strand only).
  RequestQueue* queue = nullptr;
  RequestQueue::Ticket ticket = 0;
  // Its requests' uses, counted (h1's one request's use is `h1Use`; an h2
  // stream's is its own, under this lock too): the connection is busy
  // while one is active, queued while they only wait, else waiting. The
  // lock (MarkLock's `useMu`) is taken under the queue's, and the
  // limiter's under it.
  Use h1Use GUARDED_BY(useMu) = Use::None;
  int active GUARDED_BY(useMu) = 0;
  int queued GUARDED_BY(useMu) = 0;
  Use told GUARDED_BY(useMu) = Use::None;  // what the connection table was told last
};

using Served = std::expected<Response, RequestQueue::Refusal>;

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

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions opts, std::shared_ptr<const Router> router, ServerTestHooks hooks)
      : opts_(std::move(opts)),
        hooks_(std::move(hooks)),
        router_(std::move(router)),
        dispatch_(std::make_shared<const Dispatcher>(Dispatcher{router_, opts_.root, opts_.grpc})),
        tls_(asio::ssl::context::tls_server),
        acceptStrand_(asio::make_strand(io_)),
        acceptor_(acceptStrand_),
        work_(asio::make_work_guard(io_)),
        limiter_(opts_.maxConnections, asioutil::GraceOf(opts_.readTimeout)),
        limits_{.readTimeout = opts_.readTimeout,
                .idleTimeout = opts_.idleTimeout,
                .maxHeaderBytes = static_cast<uint32_t>(opts_.maxHeaderBytes),
                .maxBodyBytes = opts_.maxBodyBytes,
                .firstDeadlineSet = true},
        h2Window_(std::min<size_t>(opts_.maxBodyBytes + 5, INT32_MAX / 4)),
        h2Held_(2 * h2Window_) {}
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
    s.handshakeErrors = handshakeErrors_.load();
    s.requestTimeouts = requestTimeouts_.load();
    s.bodyResets = bodyResets_.load();
    s.idleClosed = idleClosed_.load();
    s.badRequests = refused_.load();
    s.open = sessions_.load();
    s.waiting = limiter_.WaitingNow();
    s.shed = l.shed;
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
    s.cancelled += cancelledUnqueued_.load();
    s.streamsRefused = streamsRefused_.load();
    s.lateAnswers = lateAnswers_.load();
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
  // one being served ends its connection after its answer.
  void CloseForRoom(Conn& c) {
    c.closedForRoom = true;
    if (!c.h2 && !stopped_.load()) {
      if (c.ticket != 0 && c.queue != nullptr && c.queue->Cancel(c.ticket, RequestQueue::Refusal::Shed)) return;
      util::MutexLock l(c.useMu);
      if (c.h1Use == Use::Active) return;
    }
    beast::get_lowest_layer(c.stream).close();
  }

  // Moves one request of `c` from the use `slot` to `next`, and tells the
  // connection table when that changes what the connection is.
  void SetUse(Conn& c, Use& slot, Use next) REQUIRES(c.useMu) {
    if (slot == next) return;
    for (auto [u, d] : {std::pair{slot, -1}, std::pair{next, 1}}) {
      if (u == Use::Queued) c.queued += d;
      if (u == Use::Active) c.active += d;
    }
    slot = next;
    // An h2 connection with a request in flight is never closed for room
    // (that would end every stream it has): its queued streams keep it busy.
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

  void LogRefusal(RequestQueue::Refusal why) {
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
        idleClosed_++;
        log::Debugf("Error from the agent http API server: closed an idle connection");
      } else {
        requestTimeouts_++;
        log::Debugf("Error from the agent http API server: no whole request within the read time");
      }
      co_return;
    }
    if (!asioutil::Refusable(ec)) co_return;
    const asioutil::ReadRefusal answer = asioutil::RefusalOf(ec);
    Response refusal = ErrorReply(static_cast<int>(answer.status), answer.text);
    refused_++;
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
      if (!conn->closedForRoom) handshakeErrors_++;
      log::Debugf("Error from the agent http API server: TLS handshake error: %s", hec.message());
      co_return;
    }
    if (NegotiatedH2(stream.native_handle())) {
      co_await H2Session(conn);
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
      lateAnswers_++;
      if (lateLog_.Due()) {
        log::Infof(
            "Error from the agent http API server: the answer of a %s request ready after the write time was sent "
            "all the same (%d so far)",
            std::string(req.method_string()), static_cast<int64_t>(lateAnswers_.load()));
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

  // ---- h2: one libnghttp2 server session per connection ----
  //
  // Everything of a connection's session runs on its strand: the reader
  // feeds what arrives to the session, the writer sends what the session
  // has ready. Each request is dispatched on its own: content type gRPC is
  // relayed to the in-process gRPC server, anything else answered by the
  // Router on the handler lane. A stream's request must be whole (its end
  // received) within the read time from its HEADERS frame, else the stream
  // is reset (a request timeout); until then it holds nothing: its
  // connection counts as waiting for a request, as an HTTP/1.1 one does
  // from its request's first byte. An answer whose bytes the client's
  // flow-control window lets none of through for the write time is reset
  // too. A connection without streams closes after the idle time.

  struct H2Stream {
    int32_t id = 0;
    // When its HEADERS frame came; whether its request is whole (its end
    // received), and whether it was reset for not being so in time.
    std::chrono::steady_clock::time_point since;
    bool whole = false;
    bool timedOut = false;
    // Reset as refused: its connection's unfinished requests held their
    // bound and it was the newest (BoundHeld).
    bool cut = false;
    // Request bytes received and not yet given back to the client's
    // flow-control windows (given back once handed on or dropped; a whole
    // request's, once its handler has run or it was refused).
    size_t held = 0;
    Request req;
    size_t headerBytes = 0;
    bool grpc = false;
    bool tooLarge = false;
    // The call keeps itself until gRPC is done with it (its context is let
    // go on gRPC's thread, never on ours).
    std::weak_ptr<GrpcCall> call;
    std::string grpcIn;  // request bytes not yet a whole message
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The answer.
    bool responded = false;
    std::string out;      // body bytes the session has not taken yet
    bool outEnd = false;  // nothing more after `out`
    bool deferred = false;
    bool nextWanted = false;  // gRPC: read the next message once `out` is taken
    // Answered with a body; its end given to the session.
    bool withData = false;
    bool ended = false;
    // Since when the bytes of `out` (or its end) wait for the session to
    // take them (they wait on the client's flow-control window).
    std::chrono::steady_clock::time_point waitingSince;
    bool Untaken() const { return withData && !ended && (!out.empty() || outEnd); }
    // Its answer waits on the client's window: meanwhile no use of its
    // connection (as an HTTP/1.1 answer in the socket's buffers is not).
    bool heldByClient = false;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::shared_ptr<BodyStream> body;
    // Its use of the connection (under the connection's useMu), and its
    // place in a queue while it waits for its turn.
    Use use = Use::None;
    RequestQueue* queue = nullptr;
    RequestQueue::Ticket ticket = 0;
  };

  struct H2Conn : std::enable_shared_from_this<H2Conn> {
    ServerImpl* srv = nullptr;
    std::shared_ptr<Conn> conn;
    nghttp2_session* session = nullptr;
    std::map<int32_t, std::shared_ptr<H2Stream>> streams;
    std::unique_ptr<asio::steady_timer> wake;
    bool dead = false;
    bool everStream = false;
    std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
    ~H2Conn() {
      if (session) nghttp2_session_del(session);
    }
    void Kick() {
      if (wake) wake->cancel();
    }
    H2Stream* Find(int32_t id) {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : it->second.get();
    }
  };

  // What a relayed call reports, carried onto the connection's strand.
  struct H2Sink final : GrpcCallSink {
    std::weak_ptr<H2Conn> conn;
    int32_t id = 0;
    asio::any_io_executor strand;
    H2Sink(std::weak_ptr<H2Conn> c, int32_t i, asio::any_io_executor s)
        : conn(std::move(c)), id(i), strand(std::move(s)) {}
    template <class F>
    void OnStrand(F f) {
      asio::post(strand, [w = conn, id = id, f = std::move(f)]() mutable {
        auto c = w.lock();
        if (!c || c->dead) return;
        H2Stream* st = c->Find(id);
        if (st) f(*c, *st);
        c->Kick();
      });
    }
    void OnHeaders(GrpcMetadata md) override {
      OnStrand([md = std::move(md)](H2Conn& c, H2Stream& st) {
        if (st.responded) return;
        std::vector<std::pair<std::string, std::string>> h = {{":status", "200"},
                                                               {"content-type", "application/grpc"}};
        for (auto& kv : md) h.push_back(kv);
        SubmitHeaders(c, st, h, true);
      });
    }
    void OnMessage(std::string message) override {
      OnStrand([m = std::move(message)](H2Conn& c, H2Stream& st) {
        if (!st.responded) {
          SubmitHeaders(c, st, {{":status", "200"}, {"content-type", "application/grpc"}}, true);
        }
        char prefix[5] = {0, static_cast<char>((m.size() >> 24) & 0xff), static_cast<char>((m.size() >> 16) & 0xff),
                          static_cast<char>((m.size() >> 8) & 0xff), static_cast<char>(m.size() & 0xff)};
        st.out.append(prefix, 5);
        st.out += m;
        st.nextWanted = true;
        Resume(c, st);
      });
    }
    void OnFinish(int code, std::string message, GrpcMetadata trailers) override {
      OnStrand([code, msg = std::move(message), tr = std::move(trailers)](H2Conn& c, H2Stream& st) {
        std::vector<std::pair<std::string, std::string>> t = {{"grpc-status", std::to_string(code)}};
        if (!msg.empty()) t.emplace_back("grpc-message", PercentEncode(msg));
        for (auto& kv : tr) t.push_back(kv);
        if (!st.responded) {
          // Trailers only: one HEADERS that ends the stream.
          std::vector<std::pair<std::string, std::string>> h = {{":status", "200"},
                                                                 {"content-type", "application/grpc"}};
          h.insert(h.end(), t.begin(), t.end());
          SubmitHeaders(c, st, h, false);
          return;
        }
        st.trailers = std::move(t);
        st.outEnd = true;
        st.nextWanted = false;
        Resume(c, st);
      });
    }
  };

  static std::string PercentEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (ch >= 0x20 && ch < 0x7f && ch != '%') {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
    return out;
  }

  static void SubmitHeaders(H2Conn& c, H2Stream& st, const std::vector<std::pair<std::string, std::string>>& h,
                            bool withBody) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(h.size());
    for (const auto& [k, v] : h) {
      nv.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                              const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.read_callback = &ServerImpl::H2Read;
    st.responded = true;
    st.withData = withBody;
    st.waitingSince = std::chrono::steady_clock::now();
    if (!withBody) st.outEnd = true;
    nghttp2_submit_response(c.session, st.id, nv.data(), nv.size(), withBody ? &prd : nullptr);
  }

  static void Resume(H2Conn& c, H2Stream& st) {
    if (st.deferred) {
      st.deferred = false;
      st.waitingSince = std::chrono::steady_clock::now();
      nghttp2_session_resume_data(c.session, st.id);
    }
  }

  // The session takes body bytes of a stream as its flow-control window
  // allows; a gRPC call's next message is read once the last is taken.
  static ssize_t H2Read(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* st = c->Find(id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->out.empty() && !st->outEnd && st->body) {
      std::string part;
      if (!st->body->Read(part)) st->outEnd = true;
      st->out += part;
    }
    if (st->out.empty() && !st->outEnd) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, st->out.size());
    std::memcpy(buf, st->out.data(), n);
    st->out.erase(0, n);
    st->waitingSince = std::chrono::steady_clock::now();
    if (st->heldByClient) {
      // The client's window let it through: its connection serves it again.
      st->heldByClient = false;
      util::MutexLock l(c->conn->useMu);
      if (st->use == Use::None) c->srv->SetUse(*c->conn, st->use, Use::Active);
    }
    if (st->out.empty()) {
      if (st->outEnd) {
        st->ended = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!st->trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> nv;
          for (const auto& [k, v] : st->trailers) {
            nv.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                                    v.size(), NGHTTP2_NV_FLAG_NONE});
          }
          nghttp2_submit_trailer(session, id, nv.data(), nv.size());
        }
      } else if (st->nextWanted) {
        st->nextWanted = false;
        if (auto call = st->call.lock()) call->ReadNext();
      }
    }
    return static_cast<ssize_t>(n);
  }

  void SubmitResponse(H2Conn& c, H2Stream& st, Response resp) {
    std::vector<std::pair<std::string, std::string>> h = {{":status", std::to_string(resp.status)},
                                                           {"date", DateHeader()}};
    std::string type = resp.contentType;
    if (type.empty() && !resp.stream && !resp.body.empty()) type = SniffType(resp.body);
    if (!type.empty()) h.emplace_back("content-type", type);
    for (auto& [k, v] : resp.headers) {
      std::string key = AsciiLowerCopy(k);
      // Connection-specific fields have no place in h2.
      if (key == "transfer-encoding" || key == "connection" || key == "keep-alive" || key == "content-length") {
        continue;
      }
      h.emplace_back(std::move(key), v);
    }
    if (resp.stream) {
      st.body = resp.stream;
      std::weak_ptr<H2Conn> weak = c.shared_from_this();
      auto strand = c.conn->stream.get_executor();
      const int32_t id = st.id;
      st.body->SetWaker([weak, strand, id] {
        asio::post(strand, [weak, id] {
          auto cc = weak.lock();
          if (!cc || cc->dead) return;
          if (H2Stream* s = cc->Find(id)) Resume(*cc, *s);
          cc->Kick();
        });
      });
    } else {
      h.emplace_back("content-length", std::to_string(resp.body.size()));
      st.out = std::move(resp.body);
      st.outEnd = true;
      for (auto& [k, v] : resp.trailers) st.trailers.emplace_back(AsciiLowerCopy(k), std::move(v));
    }
    const bool withBody = resp.stream || !st.out.empty() || !st.trailers.empty();
    SubmitHeaders(c, st, h, withBody);
  }

  static std::string AsciiLowerCopy(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }

  // A request's headers are in: a gRPC call starts at once.
  void H2RequestHeaders(H2Conn& c, H2Stream& st) {
    st.grpc = st.req.contentType.find("application/grpc") != std::string::npos;
    if (!st.grpc) return;
    if (!opts_.grpc) {
      SubmitHeaders(c, st,
                    {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", "12"},
                     {"grpc-message", "unknown service"}},
                    false);
      return;
    }
    GrpcCallOptions o;
    o.method = st.req.path;
    o.metadata = st.req.headers;
    o.deadline = st.deadline;
    auto sink = std::make_shared<H2Sink>(c.weak_from_this(), st.id, c.conn->stream.get_executor());
    st.call = opts_.grpc->Start(std::move(o), std::move(sink));
  }

  // The request's body is in: a gRPC call has no more messages; anything
  // else is answered by the Router on the handler lane, its body's bytes
  // kept from the client's windows until then (H2Serve), so that what its
  // connection's requests hold, unfinished or waiting, stays within the
  // connection's window.
  // A connection has `maxQueuedStreams` waiting at most: a further one is
  // answered 503 at once.
  void H2RequestDone(H2Conn& c, H2Stream& st) {
    st.whole = true;
    Conn& conn = *c.conn;
    if (st.grpc || st.tooLarge) {
      // A gRPC call's partial message dropped (its whole ones handed on).
      Drop(c, st);
      {
        util::MutexLock l(conn.useMu);
        SetUse(conn, st.use, Use::Active);
      }
      if (st.tooLarge) {
        SubmitResponse(c, st, ErrorReply(413, "Request Entity Too Large"));
      } else if (auto call = st.call.lock()) {
        call->WritesDone();
      }
      return;
    }
    bool full = false;
    {
      util::MutexLock l(conn.useMu);
      full = static_cast<uint32_t>(conn.queued) >= opts_.maxQueuedStreams;
      SetUse(conn, st.use, full ? Use::Active : Use::Queued);
    }
    if (full) {
      const uint64_t n = ++streamsRefused_;
      if (streamsRefusedLog_.Due()) {
        log::Warnf(
            "Error from the agent http API server: h2: a connection had %d requests waiting for their turn: a "
            "further one was answered 503 (%d so far)",
            static_cast<int>(opts_.maxQueuedStreams), static_cast<int64_t>(n));
      }
      Drop(c, st);
      Response busy = ErrorReply(503, "the agent's API is busy: too many requests of this connection wait their turn");
      busy.headers.emplace_back("Retry-After", "1");
      SubmitResponse(c, st, std::move(busy));
      return;
    }
    auto shared = c.streams.at(st.id);
    asio::co_spawn(c.conn->stream.get_executor(), H2Serve(c.shared_from_this(), std::move(shared)), asio::detached);
  }

  asio::awaitable<void> H2Serve(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
    if (self->dead || self->Find(st->id) != st.get()) {
      // Reset (or its connection gone) before it was queued: never run.
      cancelledUnqueued_++;
      LogRefusal(RequestQueue::Refusal::Cancelled);
      co_return;
    }
    Router::RouteInfo route = router_->RouteOf(st->req.method, st->req.path);
    const bool isLong = route.lane == Lane::Long;
    const auto deadline =
        isLong ? RequestQueue::Clock::time_point::max() : RequestQueue::Clock::now() + WriteTimeout();
    st->queue = isLong ? slowQueue_.get() : queue_.get();
    st->ticket = st->queue->NewTicket();
    Conn* conn = self->conn.get();
    H2Stream* raw = st.get();
    // Marked in the step that takes it off the queue: a reset that finds it
    // gone finds it marked, and takes it out of the connection's uses.
    Served served = co_await WaitTurn(isLong, st->ticket, conn->id, std::move(route.name), deadline, std::move(st->req),
                                      [this, conn, raw](bool serving) {
                                        util::MutexLock l(conn->useMu);
                                        const Use from = serving ? Use::Queued : Use::Active;
                                        const Use to = serving ? Use::Active : Use::Queued;
                                        if (raw->use == from) SetUse(*conn, raw->use, to);
                                      });
    st->ticket = 0;
    H2Stream* s = self->dead ? nullptr : self->Find(st->id);
    if (s == nullptr || s != st.get()) {
      if (served && served->stream) served->stream->Close();
      co_return;
    }
    // Its body went with its handler (or its refusal): its bytes go back.
    GiveBack(*self, *s, s->held);
    if (!served && served.error() == RequestQueue::Refusal::Cancelled) {
      self->Kick();
      co_return;
    }
    {
      util::MutexLock l(conn->useMu);
      SetUse(*conn, s->use, Use::Active);
    }
    SubmitResponse(*self, *s, served ? std::move(*served) : RefusalReply(served.error()));
    self->Kick();
  }

  // Takes a stream of `c` out of its queue, if it waits there, and out of
  // the connection's uses.
  void H2StreamGone(H2Conn& c, H2Stream& st, RequestQueue::Refusal why) {
    if (st.ticket != 0 && st.queue != nullptr) (void)st.queue->Cancel(st.ticket, why);
    st.ticket = 0;
    util::MutexLock l(c.conn->useMu);
    SetUse(*c.conn, st.use, Use::None);
  }

  void H2StreamClosed(H2Conn& c, int32_t id) {
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;
    auto st = it->second;
    c.streams.erase(it);
    Drop(c, *st);
    H2StreamGone(c, *st, RequestQueue::Refusal::Cancelled);
    if (auto call = st->call.lock()) call->Cancel();
    if (st->body) {
      st->body->SetWaker({});
      st->body->Close();
    }
    if (c.streams.empty()) c.idleSince = std::chrono::steady_clock::now();
  }

  static int H2OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    // Not a use of its connection until its request is whole.
    st->since = std::chrono::steady_clock::now();
    c->streams[st->id] = std::move(st);
    c->everStream = true;
    return 0;
  }

  static int H2OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* st = c->Find(frame->hd.stream_id);
    if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > c->srv->opts_.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view k(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->req;
    if (k == ":method") {
      r.method = v;
    } else if (k == ":path") {
      const size_t q = v.find('?');
      r.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) r.query = std::string(v.substr(q + 1));
    } else if (!k.empty() && k[0] == ':') {
      // :scheme, :authority
    } else {
      if (k == "authorization") r.authorization = v;
      if (k == "content-type") r.contentType = v;
      if (k == "grpc-timeout") {
        if (auto t = ParseGrpcTimeout(v)) st->deadline = std::chrono::steady_clock::now() + *t;
      }
      r.headers.emplace_back(std::string(k), std::string(v));
    }
    return 0;
  }

  static int H2OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = c->Find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->srv->H2RequestHeaders(*c, *st);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // Looked up again: starting the call may have answered it already.
      // One the server reset meanwhile is not served.
      st = c->Find(frame->hd.stream_id);
      if (st != nullptr && !st->cut && !st->timedOut) c->srv->H2RequestDone(*c, *st);
    }
    return 0;
  }

  // A request's body bytes: held until the request is whole (a gRPC
  // call's, until their message is, then handed on); what is dropped (a
  // stream reset or gone, a body past its bound) goes back to the client's
  // windows at once. Past their bound, a connection's unfinished requests
  // lose their newest one (BoundHeld).
  static int H2OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* st = c->Find(id);
    if (st == nullptr || st->timedOut || st->cut || st->tooLarge) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    ServerImpl* srv = c->srv;
    std::string& in = st->grpc ? st->grpcIn : st->req.body;
    if (in.size() + len > srv->h2Window_ - (st->grpc ? 0 : 5)) {
      nghttp2_session_consume(session, id, len);
      Drop(*c, *st);
      // A message past the bound resets the call; a body is answered 413.
      if (st->grpc) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      st->tooLarge = true;
      return 0;
    }
    // Grown as a string does, never past the window.
    if (in.capacity() < in.size() + len) {
      in.reserve(std::min(std::max(in.size() + len, 2 * in.capacity()), srv->h2Window_));
    }
    in.append(reinterpret_cast<const char*>(data), len);
    st->held += len;
    if (st->grpc) {
      // Whole length-prefixed messages go to the call as they complete.
      size_t taken = 0;
      while (in.size() - taken >= 5) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + taken);
        const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
        if (in.size() - taken < 5 + n) break;
        if (auto call = st->call.lock()) call->Write(in.substr(taken + 5, n));
        taken += 5 + n;
      }
      if (taken > 0) {
        in.erase(0, taken);
        GiveBack(*c, *st, taken);
        // A large message's room is not kept for the small ones after it.
        if (in.empty() && in.capacity() > 64 * 1024) in = std::string();
      }
    }
    srv->BoundHeld(*c);
    return 0;
  }

  // Gives `n` bytes of a stream back to the client's windows (the stream's
  // and the connection's).
  static void GiveBack(H2Conn& c, H2Stream& st, size_t n) {
    if (n == 0) return;
    st.held -= n;
    nghttp2_session_consume(c.session, st.id, n);
  }

  // Drops what a stream's request holds and gives its bytes back.
  static void Drop(H2Conn& c, H2Stream& st) {
    st.req.body = std::string();
    st.grpcIn = std::string();
    GiveBack(c, st, st.held);
  }

  // A connection's unfinished requests hold `h2Held_` bytes at most (their
  // buffers' room): past it the newest one is reset as refused (its client
  // may send it again), and its bytes given back, so that the older ones
  // can finish. The connection's window (the bound and a body more) stops
  // a client below it only while its whole requests wait for their
  // handlers, so one that sends more than its requests may hold is told so
  // rather than left waiting.
  void BoundHeld(H2Conn& c) {
    for (;;) {
      size_t room = 0;
      H2Stream* newest = nullptr;
      for (auto& [id, st] : c.streams) {
        if (st->whole || st->held == 0) continue;
        room += st->req.body.capacity() + st->grpcIn.capacity();
        newest = st.get();
      }
      if (room <= h2Held_ || newest == nullptr) return;
      newest->cut = true;
      Drop(c, *newest);
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, newest->id, NGHTTP2_REFUSED_STREAM);
      const uint64_t n = ++bodyResets_;
      if (bodyResetLog_.Due()) {
        log::Warnf(
            "Error from the agent http API server: h2: a connection's unfinished requests held %d bytes: the newest "
            "was reset (%d so far)",
            static_cast<int64_t>(room), static_cast<int64_t>(n));
      }
    }
  }

  static int H2OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    c->srv->H2StreamClosed(*c, id);
    return 0;
  }

  asio::awaitable<void> H2Reader(std::shared_ptr<H2Conn> c) {
    std::array<char, 16 * 1024> buf;
    while (!c->dead) {
      boost::system::error_code ec;
      const size_t n = co_await c->conn->stream.async_read_some(asio::buffer(buf),
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->dead) break;
      const ssize_t used =
          nghttp2_session_mem_recv(c->session, reinterpret_cast<const uint8_t*>(buf.data()), n);
      if (used < 0) {
        log::Debugf("Error from the agent http API server: h2: %s", nghttp2_strerror(static_cast<int>(used)));
        refused_++;
        break;
      }
      c->Kick();
    }
    c->dead = true;
    c->Kick();
  }

  asio::awaitable<void> H2Session(std::shared_ptr<Conn> conn) {
    conn->h2 = true;
    auto c = std::make_shared<H2Conn>();
    c->srv = this;
    c->conn = conn;
    c->wake = std::make_unique<asio::steady_timer>(conn->stream.get_executor());
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &ServerImpl::H2OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &ServerImpl::H2OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ServerImpl::H2OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ServerImpl::H2OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ServerImpl::H2OnStreamClose);
    // The windows are given back for the bytes handed on or dropped only
    // (H2OnData; a whole request's once its handler has run, H2Serve), so
    // they bound what the client has sent and the connection not yet done
    // with: its unfinished requests and those waiting for their turn.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.maxStreams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(h2Window_)}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(std::min<size_t>(h2Held_ + h2Window_, INT32_MAX)));

    // Deadlines are this session's own (below), not the stream's.
    conn->stream.next_layer().expires_never();
    asio::co_spawn(conn->stream.get_executor(), H2Reader(c), asio::detached);
    auto writeTimer = std::make_shared<asio::steady_timer>(conn->stream.get_executor());
    std::string out;
    while (!c->dead && !stopped_.load()) {
      out.clear();
      while (out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c->session, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        // A write not taken within the write time ends the connection.
        bool timedOut = false;
        writeTimer->expires_after(WriteTimeout());
        writeTimer->async_wait([conn, &timedOut](boost::system::error_code ec) {
          if (ec) return;
          timedOut = true;
          beast::get_lowest_layer(conn->stream).close();
        });
        boost::system::error_code ec;
        co_await asio::async_write(conn->stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        writeTimer->cancel();
        if (ec || timedOut) {
          log::Debugf("Error from the agent http API server: h2: dropped a client: %s", ec.message());
          break;
        }
        continue;
      }
      if (nghttp2_session_want_read(c->session) == 0 && nghttp2_session_want_write(c->session) == 0) break;
      HeldByClient(*c);
      // Nothing to send: wait for news; without streams, at most the idle
      // time (the read time before the first request).
      if (c->streams.empty()) {
        const auto limit = c->everStream ? opts_.idleTimeout : opts_.readTimeout;
        const auto due = c->idleSince + limit;
        if (std::chrono::steady_clock::now() >= due) {
          if (c->everStream) {
            idleClosed_++;
          } else {
            requestTimeouts_++;
          }
          break;
        }
        c->wake->expires_at(due);
      } else {
        auto next = asio::steady_timer::time_point::max();
        if (ResetOverdue(*c, next)) continue;  // the resets go out
        c->wake->expires_at(next);
      }
      boost::system::error_code wec;
      co_await c->wake->async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
    c->dead = true;
    for (auto& [id, st] : c->streams) {
      H2StreamGone(*c, *st, conn->closedForRoom ? RequestQueue::Refusal::Shed : RequestQueue::Refusal::Cancelled);
      if (auto call = st->call.lock()) call->Cancel();
      if (st->body) {
        st->body->SetWaker({});
        st->body->Close();
      }
    }
    c->streams.clear();
    boost::system::error_code cec;
    beast::get_lowest_layer(conn->stream).socket().shutdown(tcp::socket::shutdown_both, cec);
    beast::get_lowest_layer(conn->stream).close();
  }

  // Once the session has nothing to send: each answer whose bytes are still
  // untaken waits on its client's flow-control window, and holds its
  // connection no more than a client that does not read an HTTP/1.1 answer
  // does (the connection may be closed for room; H2Read makes it a use
  // again once its bytes go).
  void HeldByClient(H2Conn& c) {
    for (auto& [id, st] : c.streams) {
      if (st->heldByClient || st->timedOut || !st->Untaken()) continue;
      st->heldByClient = true;
      util::MutexLock l(c.conn->useMu);
      if (st->use == Use::Active) SetUse(*c.conn, st->use, Use::None);
    }
  }

  // Resets each stream past its time: one whose request is not whole
  // within the read time from its HEADERS frame (counted as a request
  // timeout), and one whose answer's bytes the client's flow-control window
  // has let none of through for the write time. A half-sent request, or a
  // client that takes nothing of its answer, holds nothing past it. True
  // when one was reset; `next` is when the next one left is due (left as it
  // is when none is).
  bool ResetOverdue(H2Conn& c, std::chrono::steady_clock::time_point& next) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> writeTimeout;  // asked once
    int unread = 0, untaken = 0;
    for (auto& [id, st] : c.streams) {
      if (st->timedOut || st->cut || (st->whole && !st->Untaken())) continue;
      if (st->whole && !writeTimeout) writeTimeout = WriteTimeout();
      const auto due = st->whole ? st->waitingSince + *writeTimeout : st->since + opts_.readTimeout;
      if (now < due) {
        next = std::min(next, due);
        continue;
      }
      // Closed once the reset is sent (H2StreamClosed).
      st->timedOut = true;
      Drop(c, *st);
      (st->whole ? untaken : unread)++;
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    requestTimeouts_ += static_cast<uint64_t>(unread);
    if (unread > 0) log::Debugf("Error from the agent http API server: h2: no whole request within the read time");
    if (untaken > 0) {
      log::Debugf("Error from the agent http API server: h2: a client took nothing of an answer within the write time");
    }
    return unread + untaken > 0;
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

  std::chrono::milliseconds WriteTimeout() const {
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

  // The content type of an answer whose handler set none.
  static std::string SniffType(std::string_view body) {
    for (unsigned char c : body) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
  }

  ServerOptions opts_;
  const ServerTestHooks hooks_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const Dispatcher> dispatch_;
  // Sessions running: the open connections. Before io_: a session's frame
  // may end with io_.
  std::atomic<uint64_t> sessions_{0};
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
  // An h2 stream's flow-control window: a whole body, or a gRPC message
  // with its prefix.
  const size_t h2Window_;
  // What the unfinished requests of an h2 connection hold at most (the
  // room of two whole bodies); with those waiting for their turn, its
  // window bounds them: a body more (the agent's share: the connection
  // limit times it).
  const size_t h2Held_;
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
  log::Throttle streamsRefusedLog_;
  log::Throttle lateLog_;
  log::Throttle bodyResetLog_;
  std::atomic<uint64_t> streamsRefused_{0};
  std::atomic<uint64_t> lateAnswers_{0};
  // h2 streams reset before they were queued.
  std::atomic<uint64_t> cancelledUnqueued_{0};
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> handshakeErrors_{0};
  std::atomic<uint64_t> requestTimeouts_{0};
  std::atomic<uint64_t> bodyResets_{0};
  std::atomic<uint64_t> idleClosed_{0};
  // Requests refused as malformed or too large.
  std::atomic<uint64_t> refused_{0};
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
