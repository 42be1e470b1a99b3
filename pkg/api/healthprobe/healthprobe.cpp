#include "pkg/api/healthprobe/healthprobe.h"

#include <atomic>
#include "pkg/util/nlohmann/json.h"
#include <thread>

#include "pkg/api/healthprobe/healthprobe_impl.h"
#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::api::healthprobe {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTimeout = std::chrono::seconds(1);
constexpr size_t kMaxConnections = 64;
constexpr uint32_t kMaxHeader = 8 * 1024;

struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
};

Answer Status(const Getter& get) {
  auto st = get();
  if (!st) return Answer{500, "text/plain; charset=utf-8", st.error().message() + "\n"};
  Answer a;
  if (!st->Unhealthy.empty()) {
    a.status = 500;
    log::Infof("Healthcheck failed on: %v", st->Unhealthy);
  }
  nlohmann::json j;
  j["Healthy"] = st->Healthy;
  j["Unhealthy"] = st->Unhealthy;
  a.contentType = "application/json";
  a.body = j.dump();
  return a;
}

class ProbeImpl final : public Probe {
 public:
  explicit ProbeImpl(Options o) : opts_(std::move(o)), acceptor_(io_) {}
  ~ProbeImpl() override { Stop(); }

  util::Error Start() {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(opts_.host, ec);
    if (ec) return util::Errorf("listen tcp %s:%d: %s", opts_.host, opts_.port, ec.message());
    tcp::endpoint ep(addr, static_cast<unsigned short>(opts_.port));
    ec = asioutil::Listen(acceptor_, ep);
    if (ec) return util::Errorf("listen tcp %s:%d: %s", opts_.host, opts_.port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    auto t = util::TryStartThread("health-probe", [this] { io_.run(); });
    if (!t) return util::Errorf("listen tcp %s:%d: %v", opts_.host, opts_.port, t.error());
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
  // One thread runs the io context, so every operation on a connection
  // (reads, writes, its deadline, its close for room) runs serialised on it.
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(io_);
    for (;;) {
      auto sock = co_await asioutil::AcceptNext(acceptor_, io_.get_executor(), pause);
      if (!sock) co_return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(*sock));
      std::weak_ptr<beast::tcp_stream> weak = stream;
      // At the limit the longest-waiting connection still sending its
      // request is closed to make room; when every one is being answered the
      // new one is closed.
      const auto id = limiter_.Admit([this, weak] {
        asio::post(io_, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      });
      if (id == 0) {
        stream->close();
        continue;
      }
      // Small answers go out at once, not after the peer's delayed ACK.
      boost::system::error_code nodelay;
      stream->socket().set_option(tcp::no_delay(true), nodelay);
      asio::co_spawn(io_, Session(stream, id), [this, id](std::exception_ptr) { limiter_.Remove(id); });
    }
  }

  // One request per connection.
  asio::awaitable<void> Session(std::shared_ptr<beast::tcp_stream> conn, asioutil::ConnLimiter::Id id) {
    beast::tcp_stream& stream = *conn;
    beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxHeader);
    stream.expires_after(kTimeout);
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    limiter_.Busy(id);
    const auto target = parser.get().target();
    std::string_view path(target.data(), target.size());
    path = path.substr(0, path.find('?'));
    Answer a = Status(path == "/ready" ? opts_.ready : opts_.live);
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(a.status), parser.get().version()};
    out.set(bhttp::field::content_type, a.contentType);
    out.body() = std::move(a.body);
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(kTimeout);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Options opts_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  asioutil::ConnLimiter limiter_{kMaxConnections};
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Probe>, util::Error> ServeForTest(Options opts) {
  auto p = std::make_unique<ProbeImpl>(std::move(opts));
  if (util::Error err = p->Start()) return std::unexpected(err);
  return p;
}

std::expected<std::unique_ptr<Probe>, util::Error> Serve(int port) {
  if (port == 0) return std::unexpected(util::Error("port should be non-zero"));
  Options o;
  o.port = port;
  o.live = [] { return health::GetLiveNonBlocking(); };
  o.ready = [] { return health::GetReadyNonBlocking(); };
  return ServeForTest(std::move(o));
}

}  // namespace kelvane::api::healthprobe
