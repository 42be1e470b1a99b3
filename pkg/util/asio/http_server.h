// The HTTP/1.1 connection of every Beast server in the tree: a request read
// whole within its deadlines and bounds, a connection's requests one after
// the other (ServeRequests: the plain servers' below and the local API's over
// TLS; ServeRequestHeads under it, for spanhub's receiver too, which reads its
// bodies its own way), an answer written with its keep-alive and length
// (WriteResponse). The connections come from listen.h's AcceptLoop.
//
// HttpServer is the tree's plain HTTP/1.1 server on them (the GUI's, the
// OTLP receiver's): one listener, one named I/O thread, each connection on a
// strand of its own. Each connection reads a request (its head within the read time, or the
// idle time for a kept-alive connection's next one; its body within the read
// time again), bounded in head and body size; a request that cannot be read
// whole gets the server's refusal (or none) and ends its connection; a whole
// one goes to the server's handler, whose answer is written within the write
// time, kept alive when the client and the server allow it. The open
// connections are bounded by a ConnLimiter (conn_limiter.h: its rule, its
// grace; new clients wait in the backlog while none may make room); a client
// refused at the bound and an accept that fails are counted (Stats) and
// logged at most once a minute. Include in .cpp files only (it brings Asio,
// see asio.h).
//
//   asioutil::HttpServer srv({.threadName = "gui-io", .maxConnections = 32, ...},
//       [](asioutil::HttpRequest& req) -> boost::asio::awaitable<asioutil::HttpResponse> {
//         asioutil::HttpResponse res{boost::beast::http::status::ok, req.version()};
//         res.body() = "hello";
//         co_return res;                        // keep-alive and the length set by the server
//       },
//       [](const boost::system::error_code& ec) { return std::optional<asioutil::HttpResponse>(...); });
//   if (auto ec = srv.Listen(endpoint)) ...;
//   if (auto err = srv.Start()) ...;
//   ...
//   srv.Stop();   // the listener and every connection closed, the thread joined
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/error.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// The answer to a whole request, run on the connection's strand (it may
// await work elsewhere: lane_await.h). Its version is the request's; the
// server sets its keep-alive and its length.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
// The answer to a request that could not be read whole (Beast's error:
// malformed, head or body too large), written before the connection ends;
// nothing: it ends without one. Never called for a peer that closed or went
// silent.
using HttpRefusal = std::function<std::optional<HttpResponse>(const boost::system::error_code&)>;

// The read of a request's body once its head is in, within `bodyTimeout`,
// asking for it first when the client waits for that ("Expect:
// 100-continue") and `askBody`. For any Beast stream over a tcp_stream (TLS
// too).
template <class Stream, class Body>
boost::asio::awaitable<boost::system::error_code> ReadBody(Stream& stream, boost::beast::flat_buffer& buf,
                                                           boost::beast::http::request_parser<Body>& parser,
                                                           std::chrono::milliseconds bodyTimeout,
                                                           bool askBody = false) {
  namespace bhttp = boost::beast::http;
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::system::error_code ec;
  if (parser.is_done()) co_return ec;
  boost::beast::get_lowest_layer(stream).expires_after(bodyTimeout);
  if (askBody && boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
    co_await bhttp::async_write(stream, cont, redirect_error(use_awaitable, ec));
  }
  if (!ec) co_await bhttp::async_read(stream, buf, parser, redirect_error(use_awaitable, ec));
  co_return ec;
}

// Writes `res` whole, kept alive when `keep` (else it says the connection
// closes), its length set, within the deadline already set on the stream.
// False when it could not be written: the connection ends.
template <class Stream>
boost::asio::awaitable<bool> WriteResponse(Stream& stream, HttpResponse& res, bool keep) {
  res.keep_alive(keep);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await boost::beast::http::async_write(stream, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

// The deadlines and bounds of a connection's requests.
struct RequestLimits {
  // A new connection's first head, and each body once its head is in.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next head.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
  uint32_t maxHeaderBytes = 8 * 1024;
  uint64_t maxBodyBytes = 1 << 20;
  // A client that waits to be asked for its body ("Expect: 100-continue",
  // curl above 1 KiB) is asked.
  bool expectContinue = false;
  // The first head is read within the deadline already set on the stream
  // (a TLS handshake's, which it shares).
  bool firstDeadlineSet = false;
};

// Why a connection's next request could not be read whole: Beast's error;
// whether it was the connection's first request, and whether any of it came.
struct ReadFailure {
  boost::system::error_code ec;
  bool first = false;
  bool gotSome = false;
  // A kept-alive connection that sent nothing of a next request within the
  // idle time.
  [[nodiscard]] bool Idle() const { return ec == boost::beast::error::timeout && !first && !gotSome; }
};

// The requests of one HTTP/1.1 connection, one after the other: each one's
// Parser made and given to `prepare` (void(Parser&): its bounds, its body's
// room), its head read within the read time (the idle time for a kept-alive
// connection's next one; the first within the deadline already set on the
// stream when `firstDeadlineSet`), then handed to `serve`
// (awaitable<bool>(Parser&): it reads the body as it will, answers, and says
// whether the connection goes on to its next request). A head that cannot be
// read ends the connection, after `failed` (awaitable<void>(const
// ReadFailure&), which may write a refusal). All run on the connection's
// executor and outlive the loop (the caller's).
template <class Parser, class Stream, class Prepare, class Serve, class Failed>
boost::asio::awaitable<void> ServeRequestHeads(Stream& stream, boost::beast::flat_buffer& buf,
                                               const RequestLimits& limits, Prepare& prepare, Serve& serve,
                                               Failed& failed) {
  for (bool first = true;; first = false) {
    Parser parser;
    prepare(parser);
    if (!first || !limits.firstDeadlineSet) {
      boost::beast::get_lowest_layer(stream).expires_after(first ? limits.readTimeout : limits.idleTimeout);
    }
    boost::system::error_code ec;
    co_await boost::beast::http::async_read_header(stream, buf, parser,
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      const ReadFailure why{ec, first, parser.got_some()};
      co_await failed(why);
      co_return;
    }
    if (!(co_await serve(parser))) co_return;
  }
}

// The requests of one HTTP/1.1 connection (ServeRequestHeads), each read
// whole within its deadlines and bounds, its body within the read time once
// its head is in, then given to `serve` (awaitable<bool>(HttpRequest&)). A
// request that cannot be read ends the connection after `failed`, as its head
// would.
template <class Stream, class Serve, class Failed>
boost::asio::awaitable<void> ServeRequests(Stream& stream, const RequestLimits& limits, Serve& serve, Failed& failed) {
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  boost::beast::flat_buffer buf;
  bool first = true;
  auto prepare = [&limits](Parser& parser) {
    parser.header_limit(limits.maxHeaderBytes);
    parser.body_limit(limits.maxBodyBytes);
  };
  auto whole = [&](Parser& parser) -> boost::asio::awaitable<bool> {
    const bool wasFirst = std::exchange(first, false);
    const boost::system::error_code ec =
        co_await ReadBody(stream, buf, parser, limits.readTimeout, limits.expectContinue);
    if (ec) {
      const ReadFailure why{ec, wasFirst, true};
      co_await failed(why);
      co_return false;
    }
    co_return co_await serve(parser.get());
  };
  co_await ServeRequestHeads<Parser>(stream, buf, limits, prepare, whole, failed);
}

// Whether a failed read is the client's fault (malformed, head or body too
// large: it gets a refusal) rather than a closed or silent peer.
[[nodiscard]] bool Refusable(const boost::system::error_code& ec);

// The refusal of a request that could not be read whole, the same on every
// server: 413 for a body too large, 431 for a head too large, else 400.
struct ReadRefusal {
  unsigned status = 400;
  std::string_view text;
};
[[nodiscard]] ReadRefusal RefusalOf(const boost::system::error_code& ec);
// RefusalOf as an answer (its text as plain text, dated), which a server
// writes as its connection's last.
[[nodiscard]] HttpResponse RefusalResponse(const boost::system::error_code& ec);

// The "Date" header's value for now (RFC 7231's IMF-fixdate).
[[nodiscard]] std::string DateHeader();

struct HttpServerOptions {
  std::string threadName;  // the I/O thread's
  // Names the server in its log lines ("GUI server": "Error from the GUI
  // server: ...").
  std::string logName = "HTTP server";
  // Open connections at most; a new one has its grace before it may be
  // closed for room: GraceOf the read time (a test may set its own).
  size_t maxConnections = 64;
  std::optional<std::chrono::milliseconds> grace;
  // Its requests' deadlines and bounds (never firstDeadlineSet: no
  // handshake comes before).
  RequestLimits requests;
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // False: one request per connection.
  bool keepAlive = true;
  // Small answers go out at once, not after the peer's delayed ACK.
  bool noDelay = false;
  // Told, after the server's own count (Stats) and its log line (at most
  // once a minute), of each new client refused (every connection was being
  // served) and of each accept that failed.
  std::function<void()> onRefused;
  std::function<void(const boost::system::error_code&)> onAcceptFailed;
};

// What an HttpServer refused and could not take.
struct HttpServerStats {
  uint64_t refused = 0;         // new clients closed: every connection was being served
  uint64_t acceptFailures = 0;  // accepts that failed (out of descriptors, a client gone)
  uint64_t evicted = 0;         // connections closed to make room for a new one
};

class HttpServer {
 public:
  // Without `refusal`, what cannot be read gets RefusalResponse.
  HttpServer(HttpServerOptions o, HttpHandler handler, HttpRefusal refusal = {});
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (asioutil::Listen); an error leaves it closed.
  [[nodiscard]] boost::system::error_code Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  // Accepts and serves on the I/O thread; the thread's error when it cannot
  // be started (the server is stopped then).
  [[nodiscard]] util::Error Start();
  // Closes the listener and every connection and joins the thread. Later
  // calls do nothing.
  void Stop();
  int Port() const { return port_; }
  boost::asio::io_context& Context() { return io_; }
  [[nodiscard]] HttpServerStats Stats() const;

 private:
  struct Conn;
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  boost::asio::awaitable<bool> Write(Conn& c, HttpResponse res, bool keep);
  void Refused();
  void AcceptFailed(const boost::system::error_code& ec, std::chrono::milliseconds wait);

  const HttpServerOptions opts_;
  HttpHandler handler_;
  HttpRefusal refusal_;
  boost::asio::io_context io_{1};
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ConnLimiter limiter_;
  std::thread thread_;
  std::atomic<uint64_t> acceptFailures_{0};
  // Each kind of line, logged at most once a minute.
  log::Throttle refusedLog_;
  log::Throttle failureLog_;
  util::Mutex stopMu_;
  std::atomic<bool> stopped_{false};  // set under stopMu_
  int port_ = 0;
};

}  // namespace kelvane::asioutil
