#include "cmd/agent/api/server.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/util/asio/ssl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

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

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions opts, std::shared_ptr<const Router> router)
      : opts_(std::move(opts)), router_(std::move(router)), tls_(asio::ssl::context::tls_server), acceptor_(io_) {}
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
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < std::max(1, opts_.threads); i++) threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  int Port() const override { return port_; }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    EndStreams();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      if (open_.load() >= opts_.maxConnections) {
        log::Warnf("Error from the agent http API server: too many connections (%d), closing one",
                   static_cast<int>(opts_.maxConnections));
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      // Small answers go out at once, not after the peer's delayed ACK.
      boost::system::error_code nodelay;
      sock.set_option(tcp::no_delay(true), nodelay);
      open_++;
      asio::co_spawn(io_, Session(std::move(sock)), [this](std::exception_ptr) { open_--; });
    }
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    Stream stream(beast::tcp_stream(std::move(sock)), tls_);
    stream.next_layer().expires_after(opts_.readTimeout);
    boost::system::error_code hec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
    if (hec) {
      log::Debugf("Error from the agent http API server: TLS handshake error: %s", hec.message());
      co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
      parser.body_limit(opts_.maxBodyBytes);
      stream.next_layer().expires_after(opts_.readTimeout);
      boost::system::error_code rec;
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, rec));
      if (rec) {
        // A malformed or oversized request gets its refusal and the
        // connection ends; a closed or silent peer just ends it.
        if (rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
            rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message) {
          Response refusal = ErrorReply(400, "400 Bad Request");
          if (rec == bhttp::error::body_limit) refusal = ErrorReply(413, "Request Entity Too Large");
          if (rec == bhttp::error::header_limit) refusal = ErrorReply(431, "Request Header Fields Too Large");
          refused_++;
          log::Debugf("Error from the agent http API server: refused a request: %s", rec.message());
          const bool written = co_await Write(stream, std::move(refusal), 11, false);
          (void)written;  // the connection ends either way
        }
        break;
      }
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
      Response resp = router_->Serve(std::move(r));
      const unsigned version = req.version();
      if (resp.stream) {
        // A lasting answer ends its connection.
        co_await WriteStream(stream, std::move(resp), version);
        break;
      }
      const bool written = co_await Write(stream, std::move(resp), version, keep);
      if (!written) break;
      if (!keep) break;
    }
    stream.next_layer().expires_after(std::chrono::seconds(1));
    boost::system::error_code sec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, sec));
  }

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
    stream.next_layer().expires_after(opts_.writeTimeout);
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
      streams_.insert(timer.get());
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
    for (auto* t : streams_) asio::post(t->get_executor(), [t] { t->cancel(); });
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
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> open_{0};
  // Requests refused as malformed or too large.
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> stopped_{false};
  int port_ = 0;
  // The lasting answers being sent, by their wake-up timer.
  util::Mutex streamsMu_;
  util::CondVar streamsDone_;
  std::set<asio::steady_timer*> streams_ GUARDED_BY(streamsMu_);
};

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> Listen(const ServerOptions& opts,
                                                           std::shared_ptr<const Router> router) {
  auto s = std::make_unique<ServerImpl>(opts, std::move(router));
  if (util::Error err = s->Start()) return std::unexpected(err);
  return s;
}

}  // namespace kelvane::agent::api
