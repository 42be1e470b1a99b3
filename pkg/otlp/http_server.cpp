#include "pkg/otlp/http_server.h"

#include <zlib.h>

#include <atomic>
#include <thread>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::otlp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdle = std::chrono::seconds(30);
constexpr size_t kMaxConnections = 256;

class ServerImpl final : public HTTPServer {
 public:
  ServerImpl(size_t maxBody, Handler h, std::atomic<uint64_t>* tooLarge)
      : maxBody_(maxBody), handler_(std::move(h)), tooLarge_(tooLarge), acceptor_(io_) {}
  ~ServerImpl() override { Stop(); }

  util::Error Start(const std::string& endpoint, std::string threadName) {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return util::Errorf("listen tcp %s: missing port in address", endpoint);
    std::string host = endpoint.substr(0, colon);
    const std::string port = endpoint.substr(colon + 1);
    if (host.empty()) host = "0.0.0.0";
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return util::Errorf("listen tcp %s: %s", endpoint, ec.message());
    tcp::endpoint ep = results.begin()->endpoint();
    ec = asioutil::Listen(acceptor_, ep);
    if (ec) return util::Errorf("listen tcp %s: %s", endpoint, ec.message());
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    auto t = util::TryStartThread(threadName, [this] { io_.run(); });
    if (!t) return t.error();
    thread_ = std::move(*t);
    return {};
  }

  int Port() const override { return port_; }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    io_.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(io_);
    for (;;) {
      auto sock = co_await asioutil::AcceptNext(acceptor_, io_.get_executor(), pause);
      if (!sock) co_return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(*sock));
      std::weak_ptr<beast::tcp_stream> weak = stream;
      const auto id = limiter_.Admit([this, weak] {
        asio::post(io_, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      });
      if (id == 0) {
        stream->close();
        continue;
      }
      asio::co_spawn(io_, Session(stream, id), [this, id](std::exception_ptr) { limiter_.Remove(id); });
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<beast::tcp_stream> conn, asioutil::ConnLimiter::Id id) {
    beast::tcp_stream& stream = *conn;
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(maxBody_);
      stream.expires_after(kIdle);
      boost::system::error_code ec;
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      HTTPAnswer a;
      bool keep = false;
      unsigned version = 11;
      if (ec == bhttp::error::body_limit) {
        a = {413, "text/plain", "request body too large\n"};
        if (tooLarge_) tooLarge_->fetch_add(1);
      } else if (ec) {
        co_return;
      } else {
        limiter_.Busy(id);
        auto& req = parser.get();
        version = req.version();
        keep = req.keep_alive();
        HTTPRequest r;
        r.method = std::string(req.method_string());
        const auto target = req.target();
        r.path = std::string(target.data(), target.size());
        r.path = r.path.substr(0, r.path.find('?'));
        auto ct = req[bhttp::field::content_type];
        r.mediaType = MediaType(std::string_view(ct.data(), ct.size()));
        auto ce = req[bhttp::field::content_encoding];
        r.contentEncoding = std::string(ce.data(), ce.size());
        r.body = std::move(req.body());
        a = handler_(r);
      }
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(a.status), version};
      if (!a.contentType.empty()) out.set(bhttp::field::content_type, a.contentType);
      out.body() = std::move(a.body);
      out.keep_alive(keep);
      out.prepare_payload();
      stream.expires_after(kIdle);
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  const size_t maxBody_;
  Handler handler_;
  std::atomic<uint64_t>* tooLarge_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  asioutil::ConnLimiter limiter_{kMaxConnections};
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

}  // namespace

Inflated Gunzip(std::string_view in, size_t limit) {
  Inflated out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    out.error = "gzip: cannot initialise the decoder";
    return out;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t n = sizeof buf - zs.avail_out;
    if (out.body.size() + n > limit) {
      out.tooLarge = true;
      break;
    }
    out.body.append(buf, n);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool header = zs.total_in >= 10;
  inflateEnd(&zs);
  if (out.tooLarge) {
    out.body.clear();
    out.error = "too large";
  } else if (rc != Z_STREAM_END) {
    out.body.clear();
    out.error = header ? "unexpected EOF" : "gzip: invalid header";
  }
  return out;
}

std::string MediaType(std::string_view ct) {
  std::string_view t = ct.substr(0, ct.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::unique_ptr<HTTPServer>, util::Error> ServeHTTP(const std::string& endpoint, size_t maxBody,
                                                                  std::string threadName, HTTPServer::Handler h,
                                                                  std::atomic<uint64_t>* tooLarge) {
  auto s = std::make_unique<ServerImpl>(maxBody, std::move(h), tooLarge);
  if (util::Error err = s->Start(endpoint, std::move(threadName))) return std::unexpected(err);
  return s;
}

}  // namespace kelvane::otlp
