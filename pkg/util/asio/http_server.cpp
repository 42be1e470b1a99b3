/*
 * Turns accepted sockets into answered HTTP requests with coroutines that all run on one
 * io_context. Start queues the accept loop; for an admitted socket it gets a Conn, whose Session
 * reads requests, awaits the handler and writes the answers, while reads that fail go through
 * Refusable to the refusal. Accept loop and sessions share limiter_: a session reports its state
 * there by the id from its admission. Listen comes before Start, and a stopped server stays
 * stopped, since stopped_ is never reset.
 */
#include "pkg/util/asio/http_server.h"

#include <ctime>

#include "pkg/util/asio/listen.h"
#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::asioutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Beast's timeout and the socket's errors belong to other categories, so they fail the first test.
// The two codes excluded by name are in the HTTP category but mean that the peer closed, between
// messages or inside one.
bool Refusable(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

ReadRefusal RefusalOf(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == bhttp::error::header_limit) return {431, "Request Header Fields Too Large"};
  return {400, "400 Bad Request"};
}

HttpResponse RefusalResponse(const boost::system::error_code& ec) {
  const ReadRefusal r = RefusalOf(ec);
  // 11 is Beast's form of HTTP/1.1; the version can't come from the request, which may not have
  // been parsed that far.
  HttpResponse res{static_cast<bhttp::status>(r.status), 11};
  res.set(bhttp::field::date, DateHeader());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(r.text) + "\n";
  return res;
}

std::string DateHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The text takes 29 characters and a terminator: time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct HttpServer::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  ConnLimiter::Id id = 0;
};

// Members are initialized in the order of their declaration: limiter_ reads opts_ because `o` has
// been moved from by then, and io_ must stay declared before the strand, acceptor and work guard
// built on it.
HttpServer::HttpServer(HttpServerOptions o, HttpHandler handler, HttpRefusal refusal)
    : opts_(std::move(o)),
      handler_(std::move(handler)),
      refusal_(refusal ? std::move(refusal) : HttpRefusal([](const boost::system::error_code& ec) {
        return std::optional<HttpResponse>(RefusalResponse(ec));
      })),
      acceptStrand_(asio::make_strand(io_)),
      acceptor_(acceptStrand_),
      work_(asio::make_work_guard(io_)),
      limiter_(opts_.maxConnections, opts_.grace.value_or(GraceOf(opts_.requests.readTimeout))) {}

boost::system::error_code HttpServer::Listen(const tcp::endpoint& endpoint) {
  auto ec = asioutil::Listen(acceptor_, endpoint);
  // Read back from the socket, so an endpoint with port 0 yields the port the system chose.
  if (!ec) port_ = acceptor_.local_endpoint().port();
  return ec;
}

util::Error HttpServer::Start() {
  asio::co_spawn(acceptStrand_,
                 AcceptLoop(acceptor_, limiter_,
                            Acceptance<tcp::acceptor, Conn>{
                                .onto = [this] { return asio::any_io_executor(asio::make_strand(io_)); },
                                .make = [](tcp::socket s) { return std::make_shared<Conn>(std::move(s)); },
                                .close = [](Conn& c) { c.stream.close(); },
                                .serve =
                                    [this](std::shared_ptr<Conn> c, ConnLimiter::Id id) {
                                      // Set before the session runs, which names itself to the
                                      // limiter by this id.
                                      c->id = id;
                                      return Session(std::move(c));
                                    },
                                .refused = [this] { Refused(); },
                                .failed = [this](const boost::system::error_code& ec,
                                                 std::chrono::milliseconds wait) { AcceptFailed(ec, wait); }}),
                 asio::detached);
  // Nothing spawned above runs until this thread enters run(); work_ keeps run() from returning
  // while no connection is open.
  auto t = util::TryStartThread(opts_.threadName, [this] { io_.run(); });
  if (!t) {
    Stop();
    return t.error();
  }
  thread_ = std::move(*t);
  return {};
}

void HttpServer::Stop() {
  // Held through the join, so a concurrent second caller returns only once the first has finished.
  // Not to be called on the I/O thread, which would join itself.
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
  boost::system::error_code ec;
  // io_.stop() may have kept the posted close from running; after the join no other thread uses
  // the acceptor.
  acceptor_.close(ec);
}

void HttpServer::Refused() {
  if (refusedLog_.Due()) {
    log::Warnf("Error from the %s: %d connections are being served, refusing new ones", opts_.logName,
               static_cast<int>(opts_.maxConnections));
  }
  if (opts_.onRefused) opts_.onRefused();
}

void HttpServer::AcceptFailed(const boost::system::error_code& ec, std::chrono::milliseconds wait) {
  acceptFailures_.fetch_add(1, std::memory_order_relaxed);
  if (failureLog_.Due()) {
    log::Errorf("Error from the %s on port %d: accept: %s; accepting again in %v", opts_.logName, port_, ec.message(),
                wait);
  }
  if (opts_.onAcceptFailed) opts_.onAcceptFailed(ec);
}

HttpServerStats HttpServer::Stats() const {
  const ConnLimiter::Stats l = limiter_.GetStats();
  return {.refused = l.refused, .acceptFailures = acceptFailures_.load(), .evicted = l.evicted};
}

asio::awaitable<bool> HttpServer::Write(Conn& c, HttpResponse res, bool keep) {
  // Replaces the deadline left from the read.
  c.stream.expires_after(opts_.writeTimeout);
  co_return co_await WriteResponse(c.stream, res, keep);
}

asio::awaitable<void> HttpServer::Session(std::shared_ptr<Conn> conn) {
  beast::tcp_stream& stream = conn->stream;
  if (opts_.noDelay) {
    boost::system::error_code ec;
    stream.socket().set_option(tcp::no_delay(true), ec);
  }
  auto serve = [this, &conn](HttpRequest& req) -> asio::awaitable<bool> {
    limiter_.Busy(conn->id);
    // Taken before the handler, which may change the request.
    const bool keep = opts_.keepAlive && req.keep_alive();
    HttpResponse res = co_await handler_(req);
    if (stopped_.load()) co_return false;
    if (!(co_await Write(*conn, std::move(res), keep)) || !keep) co_return false;
    // Only after the write: a client slow to take its answer still counts as served, up to the
    // write timeout.
    limiter_.Waiting(conn->id);
    co_return true;
  };
  auto failed = [this, &conn](const ReadFailure& why) -> asio::awaitable<void> {
    if (!Refusable(why.ec)) co_return;
    if (auto res = refusal_(why.ec)) (void)co_await Write(*conn, std::move(*res), false);
  };
  co_await ServeRequests(stream, opts_.requests, serve, failed);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace kelvane::asioutil
