// Outgoing HTTP for every component of the agent: one transport factory
// with the proxy and TLS settings, a client with a time limit, a client
// that renews its connections after an interval, and a one-shot GET.
//
//   auto transport = http::CreateHTTPTransport(config::Global());
//   http::Client client(transport, std::chrono::seconds(20));
//   http::Request req{.method = "POST", .url = "https://intake.example/api/v1/series",
//                     .headers = {{"Content-Type", "application/json"}}, .body = payload};
//   auto resp = client.Do(req);          // std::expected<Response, util::Error>
//   if (!resp) return resp.error();      // transport failure; HTTP statuses are not errors
//
//   auto body = http::Get(ctx, "http://169.254.169.254/latest/meta-data/hostname", {}, 300ms);
//
// Proxies come only from the settings the configuration load published
// (config::GetProxies); the process environment is never read here.
// Transports never follow redirects: a 3xx comes back as the response.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/url.h"

namespace kelvane::config {
class Config;
struct Proxy;
}  // namespace kelvane::config

namespace kelvane::http {

// Header fields in the order they are sent or were received. Names are
// kept as given; look-ups ignore case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (any case), or none.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

// What one attempt of a request did with its connection, read from the
// transfer (never guessed from error texts).
struct ConnTrace {
  // The stage that failed, if the attempt failed before an answer.
  enum class Failure { None, DNS, Connect, TLS, Write, Other };
  Failure failure = Failure::None;
  std::string error;      // the attempt's error text, when it failed
  bool newConnection = false;  // a connection was made for this attempt
  bool lookedUp = false;       // ... to a host given by name (a lookup ran)
  std::string address;         // the address connected to ("1.2.3.4:443")
};
using TraceHook = std::function<void(const ConnTrace&)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Cancelling this context cancels the request.
  util::Context ctx;
  // A response body longer than this fails the request; 0 = no limit.
  size_t maxBodyBytes = 0;
  // When set, the body is handed here piece by piece as it arrives (with
  // the response's status) instead of being kept in Response::body, and
  // maxBodyBytes does not apply. Returning false ends the exchange early
  // without an error; its connection is then not reused.
  std::function<bool(int status, std::string_view chunk)> bodySink;
  // Called once after each attempt with what it did with its connection.
  TraceHook trace;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// The proxy decision for one request: a proxy URL, none (direct), or an
// error with which the request fails.
using ProxyFunc = std::function<std::expected<std::optional<util::URL>, util::Error>(const util::URL& request_url)>;

// The fixed settings of every transport, with the two read from the
// configuration. Exposed so that callers and tests can see what applies.
struct TransportSettings {
  bool skip_ssl_validation = false;  // "skip_ssl_validation"
  bool force_tls_12 = false;         // "force_tls_12": TLS 1.2 to 1.3, else 1.0 to 1.3
  util::Duration connectTimeout = std::chrono::seconds(30);
  util::Duration keepAlive = std::chrono::seconds(30);
  util::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  util::Duration expectContinueTimeout = std::chrono::seconds(1);
  util::Duration idleConnTimeout = std::chrono::seconds(90);
  // From the request written whole to the first byte of the answer (0 =
  // no limit); past it the exchange fails with "net/http: timeout
  // awaiting response headers", wrapping util::ErrDeadlineExceeded().
  util::Duration responseHeaderTimeout{};
  size_t maxIdleConns = 100;
  size_t maxIdleConnsPerHost = 5;
  // Per-client TLS material for the origin (not the proxy): PEM files of
  // the trusted roots (empty: the system's), and of the client certificate
  // and its key (both or neither).
  std::string caFile;
  // A folder of hashed PEM roots (c_rehash form) trusted besides caFile.
  std::string caPath;
  std::string clientCertFile;
  std::string clientKeyFile;
};

namespace detail {
class ConnPool;
}

// Sends requests over HTTP/1.1 with its own pool of kept-alive
// connections. Safe to use from many threads at once.
class Transport {
 public:
  Transport(TransportSettings settings, ProxyFunc proxy);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. `timeout` (0 = none) bounds the whole exchange,
  // reading the body included. Any HTTP status is a response; errors are
  // transport failures, wrapping util::ErrCanceled() or
  // util::ErrDeadlineExceeded() when the context or the time limit ended
  // the request.
  [[nodiscard]] std::expected<Response, util::Error> RoundTrip(const Request& req, util::Duration timeout = {});

  // Drops the kept-alive connections that no request uses now; requests
  // in flight complete normally.
  void CloseIdleConnections();
  // Number of kept-alive connections held now (all hosts).
  size_t IdleConnections() const;

  const TransportSettings& Settings() const { return settings_; }
  bool HasProxy() const { return static_cast<bool>(proxy_); }

 private:
  friend class AsyncTransport;
  TransportSettings settings_;
  ProxyFunc proxy_;
  std::unique_ptr<detail::ConnPool> pool_;
};

// What an exchange gives its caller: the response, or why there is none.
using Completion = std::function<void(std::expected<Response, util::Error>)>;
// The same, with the request handed back (its body's buffer can then be
// freed or used again on the caller's thread rather than the transport's).
using CompletionWithRequest = std::function<void(std::expected<Response, util::Error>, Request sent)>;

// Exchanges that keep no thread of their caller's waiting: one thread of
// its own (named by the owner, started with the first exchange) drives
// every exchange in flight over one libcurl multi handle, whose cache of
// kept-alive connections they share (at most the transport's maxIdleConns),
// and hands each its answer. Plain HTTP straight to an address (no proxy,
// no name to look up, no body sink or trace hook) goes instead on
// connections of its own: HTTP/1.1 kept alive per origin, head and body
// written at once, an exchange whose kept-alive connection was closed
// under it sent once more when nothing of its answer came. It waits on the
// sockets in use (epoll) and is woken by a new exchange only when it has
// nothing else to do. With `maxConnsPerHost` (0 = no bound), at most that
// many connections to one origin are open at once: the exchanges beyond
// wait for one of them. The settings and the proxy decision are the
// transport's; errors read as the transport's.
//
//   http::AsyncTransport async(http::CreateHTTPTransport(cfg), "spanhub-proxy", 8);
//   async.RoundTrip(std::move(req), std::chrono::seconds(30), [](auto resp) { ... });
class AsyncTransport {
 public:
  AsyncTransport(std::shared_ptr<Transport> transport, std::string threadName, size_t maxConnsPerHost = 0);
  // Stops.
  ~AsyncTransport();
  AsyncTransport(const AsyncTransport&) = delete;
  AsyncTransport& operator=(const AsyncTransport&) = delete;

  // Sends `req`; `done` is called once with the answer, on the transport's
  // thread (it must not wait for another exchange), or on the calling
  // thread when the request is refused before it is sent. `timeout` (0 =
  // none) bounds the whole exchange. A request's body sink and trace hook
  // run on the transport's thread.
  void RoundTrip(Request req, util::Duration timeout, Completion done);
  void RoundTrip(Request req, util::Duration timeout, CompletionWithRequest done);
  // Fails the exchanges in flight and those that follow (wrapping
  // util::ErrCanceled()), and ends the thread.
  void Stop();
  // Exchanges queued or in flight.
  size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new transport with its own connection pool. "skip_ssl_validation" and
// "force_tls_12" are read from `cfg` at each call; a proxy function over
// config::GetProxies() is installed when settings were published.
std::shared_ptr<Transport> CreateHTTPTransport(const config::Config& cfg);
// The same over config::Global().
std::shared_ptr<Transport> CreateHTTPTransport();

// The per-request proxy decision over `proxy`, exact or non-exact by
// "no_proxy_nonexact_match" of `cfg`, read once here.
ProxyFunc GetProxyTransportFunc(std::shared_ptr<const config::Proxy> proxy, const config::Config& cfg);
ProxyFunc GetProxyTransportFunc(std::shared_ptr<const config::Proxy> proxy, bool nonexact_match);

// A transport with a time limit on every exchange (0 = none).
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport, util::Duration timeout = {})
      : transport_(std::move(transport)), timeout_(timeout) {}

  [[nodiscard]] std::expected<Response, util::Error> Do(const Request& req) {
    return transport_->RoundTrip(req, timeout_);
  }
  void CloseIdleConnections() { transport_->CloseIdleConnections(); }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  util::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  util::Duration timeout_;
};

// A client that is replaced by a fresh one (new connections) once
// `reset_interval` has passed since the current one was built; 0 means
// never. The check runs at each Do; requests in flight on the old client
// complete normally.
class ResetClient {
 public:
  using Factory = std::function<std::shared_ptr<Client>()>;

  [[nodiscard]] std::expected<Response, util::Error> Do(const Request& req);
  // The client in use now.
  std::shared_ptr<Client> Current() const;

 private:
  friend std::unique_ptr<ResetClient> NewResetClient(util::Duration, Factory, util::Clock&);
  ResetClient() = default;
  void checkReset();

  Factory httpClientFactory_;
  util::Duration resetInterval_{};
  util::Clock* clock_ = nullptr;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Client> httpClient_;
  util::Time lastReset_;
};

// Calls the factory once and records the current time of `clock`.
std::unique_ptr<ResetClient> NewResetClient(util::Duration reset_interval, ResetClient::Factory factory,
                                            util::Clock& clock = util::RealClock());

// A one-shot GET over a new transport; `timeout` bounds the whole
// exchange. Statuses other than 200 give "status code %d trying to GET %s".
[[nodiscard]] std::expected<std::string, util::Error> Get(const util::Context& ctx, std::string_view url,
                                                          const std::map<std::string, std::string>& headers,
                                                          util::Duration timeout);

// The origin of a URL: scheme, "://" and host, without user information,
// path or query. Every URL this package logs is written this way.
std::string logSafeURLString(const util::URL& u);

// The requests whose proxy would differ under non-exact matching of
// `no_proxy`, each by origin (logSafeURLString), recorded by the proxy
// choice of outgoing requests (one deprecation warning per new origin) and
// kept for the life of the process.
struct NoProxyWarnings {
  std::set<std::string> ignored;       // use a proxy now and would not
  std::set<std::string> usedInFuture;  // use none now and would use one
  std::set<std::string> changed;       // would use another proxy
  bool Any() const { return !ignored.empty() || !usedInFuture.empty() || !changed.empty(); }
};
// A copy of the three sets, taken under their lock.
NoProxyWarnings GetNoProxyWarnings();

// "content-type" -> "Content-Type"; a name with a byte that cannot be in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kelvane::http
