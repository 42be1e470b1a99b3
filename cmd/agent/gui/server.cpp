// The GUI's HTTP/1.1 server over Boost.Beast: one I/O thread ("gui-io") for
// every connection on 127.0.0.1, the routes that may block on a lane of
// their own ("gui-work", started when such a request comes, ended when none
// is left; a stop waits kStopWait for them at most). Bounded: the head
// (16 KiB), the body (4 MiB), the time to get a whole request, an idle
// kept-alive connection, and the open connections.
#include "cmd/agent/gui/server.h"

#include <atomic>
#include <ctime>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/lane_await.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/asio/work_lane.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::agent::gui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr size_t kMaxConnections = 32;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  asioutil::ConnLimiter::Id id = 0;
};

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<const Router> router)
      : router_(std::move(router)),
        acceptStrand_(asio::make_strand(io_)),
        acceptor_(acceptStrand_),
        work_(asio::make_work_guard(io_)),
        limiter_(kMaxConnections) {}
  ~ServerImpl() override { Stop(); }

  util::Error Listen(const std::string& port) {
    int p = -1;
    try {
      size_t used = 0;
      p = std::stoi(port, &used);
      if (used != port.size()) p = -1;
    } catch (...) {
      p = -1;
    }
    if (p < 0 || p > 65535) return util::Errorf("listen tcp: address 127.0.0.1:%s: invalid port", port);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(p));
    ec = asioutil::Listen(acceptor_, ep);
    if (ec) return util::Errorf("listen tcp 127.0.0.1:%s: %s", port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  util::Error Serve() {
    lane_ = std::make_unique<asioutil::WorkLane>(
        asioutil::WorkLane::Options{.name = "gui-work", .threads = 2, .onDemand = true, .stopWait = kStopWait});
    asio::co_spawn(acceptStrand_, Accept(), asio::detached);
    auto t = util::TryStartThread("gui-io", [this] { io_.run(); });
    if (!t) {
      Stop();
      return util::Errorf("unable to start the GUI server: %v", t.error());
    }
    thread_ = std::move(*t);
    return {};
  }

  int Port() const override { return port_; }

  void Stop() override {
    BeginStop();
    Stop(std::chrono::steady_clock::now() + kStopWait);
  }

  void BeginStop() override {
    util::MutexLock l(stopMu_);
    if (stopped_.exchange(true)) return;
    asio::post(acceptStrand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    limiter_.CloseAll();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Once no coroutine runs: the jobs dropped undone unwind theirs.
    if (lane_) lane_->BeginStop();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  void Stop(std::chrono::steady_clock::time_point deadline) override {
    BeginStop();
    util::MutexLock l(stopMu_);
    if (laneStopped_ || !lane_) return;
    laneStopped_ = true;
    lane_->Stop(deadline);
    if (const size_t n = lane_->LetGoThreads(); n > 0) {
      (void)log::Warnf("GUI server: %d request(s) still running at the stop were let go; their answers are dropped",
                       static_cast<int>(n));
    }
  }

 private:
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(acceptStrand_);
    for (;;) {
      auto strand = asio::make_strand(io_);
      auto sock = co_await asioutil::AcceptNext(acceptor_, strand, pause, [](const boost::system::error_code& ec) {
        log::Debugf("GUI server: accept: %s", ec.message());
      });
      if (!sock || stopped_.load()) co_return;
      auto conn = std::make_shared<Conn>(std::move(*sock));
      std::weak_ptr<Conn> weak = conn;
      conn->id = limiter_.Admit([weak, strand] {
        asio::post(strand, [weak] {
          if (auto c = weak.lock()) c->stream.close();
        });
      });
      if (conn->id == 0) {
        asio::post(strand, [conn] { conn->stream.close(); });
        continue;
      }
      asio::co_spawn(strand, Session(conn), [this, conn](std::exception_ptr) { limiter_.Remove(conn->id); });
    }
  }

  static asio::awaitable<bool> Write(beast::tcp_stream& stream, Response resp, unsigned version, bool keep) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), version};
    out.set(bhttp::field::date, DateHeader());
    if (!resp.contentType.empty()) {
      out.set(bhttp::field::content_type, resp.contentType);
    } else if (!resp.body.empty()) {
      out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    for (auto& [k, v] : resp.headers) out.insert(k, v);
    out.body() = std::move(resp.body);
    out.keep_alive(keep);
    out.prepare_payload();
    stream.expires_after(kWriteTimeout);
    boost::system::error_code ec;
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<void> Session(std::shared_ptr<Conn> conn) {
    beast::tcp_stream& stream = conn->stream;
    boost::system::error_code nd;
    stream.socket().set_option(tcp::no_delay(true), nd);
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(kMaxHead));
      parser.body_limit(kMaxBody);
      stream.expires_after(first ? std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout) : kIdleTimeout);
      boost::system::error_code ec;
      co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !parser.is_done()) {
        stream.expires_after(kReadTimeout);
        // A client that waits to be asked for its body (curl, above 1 KiB).
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
          co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (!ec && !parser.is_done()) {
        co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          Response refusal = Refusal(400, "400 Bad Request");
          if (ec == bhttp::error::body_limit) refusal = Refusal(413, "Request Entity Too Large");
          if (ec == bhttp::error::header_limit) refusal = Refusal(431, "Request Header Fields Too Large");
          (void)co_await Write(stream, std::move(refusal), 11, false);
        }
        break;
      }
      limiter_.Busy(conn->id);
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      std::string_view target(req.target().data(), req.target().size());
      const size_t q = target.find('?');
      r.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      const bool keep = req.keep_alive();
      const unsigned version = req.version();
      Response resp;
      Router::Found found = router_->Find(r);
      if (found.Blocking()) {
        // The job shares the router (and through it the state): one that
        // outlives the stop touches nothing freed.
        auto job = [router = router_, r = std::move(r), found = std::move(found)]() mutable {
          return router->Serve(std::move(r), std::move(found));
        };
        resp = co_await asioutil::OnLane(*lane_, std::move(job));
      } else {
        resp = router_->Serve(std::move(r), std::move(found));
      }
      if (stopped_.load()) break;
      const bool written = co_await Write(stream, std::move(resp), version, keep);
      if (!written || !keep) break;
      limiter_.Waiting(conn->id);
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  std::shared_ptr<const Router> router_;
  asio::io_context io_{1};
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asioutil::ConnLimiter limiter_;
  std::unique_ptr<asioutil::WorkLane> lane_;
  std::thread thread_;
  // Held by each half of the stop (a second stop waits for the first).
  util::Mutex stopMu_;
  std::atomic<bool> stopped_{false};  // set under stopMu_
  bool laneStopped_ GUARDED_BY(stopMu_) = false;
  int port_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> Listen(const std::string& port,
                                                           std::shared_ptr<const Router> router) {
  auto s = std::make_unique<ServerImpl>(std::move(router));
  if (util::Error err = s->Listen(port)) return std::unexpected(err);
  return s;
}

util::Error StartServing(Server& s) { return static_cast<ServerImpl&>(s).Serve(); }

}  // namespace kelvane::agent::gui
