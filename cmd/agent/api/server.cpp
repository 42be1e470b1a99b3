#include "cmd/agent/api/server.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/lane_await.h"
#include "pkg/util/asio/ssl.h"
#include "pkg/util/asio/work_lane.h"
#include "pkg/util/log/log.h"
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

// Offered for application-layer negotiation: HTTP/1.1 only for now; gRPC
// ("h2") on this same port selects per connection here.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHTTP11 && std::memcmp(in + i + 1, kHTTP11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // No protocol in common: the handshake goes on and HTTP/1.1 is served.
  return SSL_TLSEXT_ERR_NOACK;
}

// Sends a line at most once a minute, with the count of what it stands for.
class Throttled {
 public:
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    int64_t last = last_.load();
    const int64_t t = now.time_since_epoch().count();
    if (last != 0 &&
        t - last < std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)).count())
      return false;
    return last_.compare_exchange_strong(last, t);
  }

 private:
  std::atomic<int64_t> last_{0};
};

// One connection: its stream (bound to its strand) and its place in the
// connection table. Only its session coroutine and handlers posted to its
// strand touch the stream.
struct Conn {
  Conn(tcp::socket sock, asio::ssl::context& tls) : stream(beast::tcp_stream(std::move(sock)), tls) {}
  Stream stream;
  asioutil::ConnLimiter::Id id = 0;
  bool closedForRoom = false;  // on the strand only
};

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions opts, std::shared_ptr<const Router> router)
      : opts_(std::move(opts)),
        router_(std::move(router)),
        tls_(asio::ssl::context::tls_server),
        acceptStrand_(asio::make_strand(io_)),
        acceptor_(acceptStrand_),
        work_(asio::make_work_guard(io_)),
        limiter_(opts_.maxConnections) {}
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
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return util::Errorf("Unable to create the api server: listen tcp %s:%d: %v", opts_.address, opts_.port,
                          ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    handlers_ = std::make_unique<asioutil::WorkLane>(asioutil::WorkLane::Options{
        .name = "api-handler", .threads = static_cast<size_t>(std::max(1, opts_.handlerThreads))});
    slow_ = std::make_unique<asioutil::WorkLane>(asioutil::WorkLane::Options{
        .name = "api-slow", .threads = static_cast<size_t>(std::max(1, opts_.slowThreads)), .onDemand = true});
    asio::co_spawn(acceptStrand_, Accept(), asio::detached);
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
    s.idleClosed = idleClosed_.load();
    s.badRequests = refused_.load();
    s.open = open_.load();
    s.waiting = limiter_.WaitingNow();
    return s;
  }

  // Closes the listener and every connection (each on its strand), wakes
  // the lasting answers, ends the I/O threads, then the lanes (a handler
  // running is waited for; its answer is dropped).
  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(acceptStrand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    limiter_.CloseAll();
    EndStreams();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (handlers_) handlers_->Stop();
    if (slow_) slow_->Stop();
  }

 private:
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(acceptStrand_);
    for (;;) {
      auto strand = asio::make_strand(io_);
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open() || stopped_.load()) co_return;
      if (ec) {
        // Out of descriptors or the like: the next accept after a pause.
        log::Debugf("Error from the agent http API server: accept: %s", ec.message());
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(sock), tls_);
      std::weak_ptr<Conn> weak = conn;
      conn->id = limiter_.Admit([weak, strand] {
        asio::post(strand, [weak] {
          auto c = weak.lock();
          if (!c) return;
          c->closedForRoom = true;
          beast::get_lowest_layer(c->stream).close();
        });
      });
      if (conn->id == 0) {
        if (limitLog_.Due()) {
          log::Warnf("Error from the agent http API server: %d connections are being served, refusing new ones",
                     static_cast<int>(opts_.maxConnections));
        }
        // On its strand, like every close (no operation is pending on it).
        asio::post(strand, [conn] { beast::get_lowest_layer(conn->stream).close(); });
        continue;
      }
      open_++;
      asio::co_spawn(strand, Session(conn), [this, conn](std::exception_ptr) {
        limiter_.Remove(conn->id);
        open_--;
      });
    }
  }

  // Reads one whole request: its head, then its body. `first` is the
  // connection's first request, whose head shares the handshake's time.
  // False: the connection ends (what was due, a refusal, is written).
  asio::awaitable<bool> ReadRequest(Conn& c, beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser,
                                    bool first) {
    Stream& stream = c.stream;
    if (!first) stream.next_layer().expires_after(opts_.idleTimeout);
    boost::system::error_code ec;
    co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      stream.next_layer().expires_after(opts_.readTimeout);
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) co_return true;
    if (ec == beast::error::timeout) {
      if (!first && !parser.got_some()) {
        idleClosed_++;
        log::Debugf("Error from the agent http API server: closed an idle connection");
      } else {
        requestTimeouts_++;
        log::Debugf("Error from the agent http API server: no whole request within the read time");
      }
      co_return false;
    }
    // A malformed or oversized request gets its refusal and the connection
    // ends; a closed or silent peer just ends it.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      Response refusal = ErrorReply(400, "400 Bad Request");
      if (ec == bhttp::error::body_limit) refusal = ErrorReply(413, "Request Entity Too Large");
      if (ec == bhttp::error::header_limit) refusal = ErrorReply(431, "Request Header Fields Too Large");
      refused_++;
      log::Debugf("Error from the agent http API server: refused a request: %s", ec.message());
      stream.next_layer().expires_after(opts_.writeTimeout);
      const bool written = co_await Write(stream, std::move(refusal), 11, false);
      (void)written;  // the connection ends either way
    }
    co_return false;
  }

  asio::awaitable<void> Session(std::shared_ptr<Conn> conn) {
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
    beast::flat_buffer buf;
    bool ended = false;
    for (bool first = true; !ended; first = false) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
      parser.body_limit(opts_.maxBodyBytes);
      if (!(co_await ReadRequest(*conn, buf, parser, first))) {
        ended = true;
        break;
      }
      limiter_.Busy(conn->id);
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string().data(), req.method_string().size());
      std::string_view target(req.target().data(), req.target().size());
      const size_t q = target.find('?');
      r.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
      r.authorization = std::string(req[bhttp::field::authorization]);
      r.contentType = std::string(req[bhttp::field::content_type]);
      r.body = std::move(req.body());
      const bool keep = req.keep_alive();
      const unsigned version = req.version();
      const bool isLong = router_->LaneOf(r.method, r.path) == Lane::Long;
      // The write deadline runs from the request's arrival; a long route's
      // from its handler's end.
      if (!isLong) stream.next_layer().expires_after(opts_.writeTimeout);
      auto serve = [router = router_, r = std::move(r)]() mutable { return router->Serve(std::move(r)); };
      Response resp = co_await asioutil::OnLane(isLong ? *slow_ : *handlers_, std::move(serve));
      if (stopped_.load()) break;
      if (isLong) stream.next_layer().expires_after(opts_.writeTimeout);
      if (resp.stream) {
        // A lasting answer ends its connection.
        co_await WriteStream(stream, std::move(resp), version);
        break;
      }
      const bool written = co_await Write(stream, std::move(resp), version, keep);
      if (!written || !keep) break;
      limiter_.Waiting(conn->id);
    }
    if (conn->closedForRoom) co_return;
    // The close alert; the connection may be closed for room meanwhile.
    limiter_.Waiting(conn->id);
    stream.next_layer().expires_after(std::chrono::seconds(1));
    boost::system::error_code sec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, sec));
  }

  // Writes the answer within the deadline already set on the stream.
  asio::awaitable<bool> Write(Stream& stream, Response resp, unsigned version, bool keep) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), version};
    out.set(bhttp::field::date, DateHeader());
    if (!resp.contentType.empty()) {
      out.set(bhttp::field::content_type, resp.contentType);
    } else if (!resp.body.empty()) {
      out.set(bhttp::field::content_type, SniffType(resp.body));
    }
    for (auto& [k, v] : resp.headers) out.set(k, v);
    out.body() = std::move(resp.body);
    out.keep_alive(keep);
    out.prepare_payload();
    boost::system::error_code ec;
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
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
    stream.next_layer().expires_after(opts_.writeTimeout);
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && !stopped_.load()) {
      pending->store(false);
      std::string part;
      const bool more = body.Read(part);
      if (!part.empty()) {
        stream.next_layer().expires_after(opts_.writeTimeout);
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(part)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          log::Debugf("Error from the agent http API server: dropped a streaming client: %s", ec.message());
          break;
        }
      }
      if (!more) {
        stream.next_layer().expires_after(opts_.writeTimeout);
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

  // Wakes every lasting answer so it sees the stop and ends (closing its
  // stream) while the threads still run; one stuck in a slow write is left
  // to the io context's end after a bounded wait.
  void EndStreams() {
    util::MutexLock l(streamsMu_);
    for (auto& [p, weak] : streams_) {
      asio::post(p->get_executor(), [w = weak] {
        if (auto t = w.lock()) t->cancel();
      });
    }
    (void)streamsDone_.WaitFor(l, std::chrono::seconds(2), [this]() REQUIRES(streamsMu_) { return streams_.empty(); });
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

  static std::string DateHeader() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  ServerOptions opts_;
  std::shared_ptr<const Router> router_;
  asio::io_context io_;
  asio::ssl::context tls_;
  // The acceptor's own strand: accepting and closing it.
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  // Keeps the I/O threads running while every coroutine waits for a lane.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asioutil::ConnLimiter limiter_;
  std::unique_ptr<asioutil::WorkLane> handlers_;
  std::unique_ptr<asioutil::WorkLane> slow_;
  Throttled limitLog_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> handshakeErrors_{0};
  std::atomic<uint64_t> requestTimeouts_{0};
  std::atomic<uint64_t> idleClosed_{0};
  // Requests refused as malformed or too large.
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> stopped_{false};
  int port_ = 0;
  // The lasting answers being sent, by their wake-up timer.
  util::Mutex streamsMu_;
  util::CondVar streamsDone_;
  std::map<asio::steady_timer*, std::weak_ptr<asio::steady_timer>> streams_ GUARDED_BY(streamsMu_);
};

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> Listen(const ServerOptions& opts,
                                                           std::shared_ptr<const Router> router) {
  auto s = std::make_unique<ServerImpl>(opts, std::move(router));
  if (util::Error err = s->Start()) return std::unexpected(err);
  return s;
}

}  // namespace kelvane::agent::api
