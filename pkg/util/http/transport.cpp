// The transport over libcurl. Each pooled connection is one multi handle
// (which owns the connection cache, sized to one) with its easy handle;
// the pool keeps idle ones per origin and proxy. A request drives its
// multi handle itself; the end of its context wakes it, and it wakes on
// its own at its time limit, every 50 ms while a TLS handshake may run
// too long, and at most a second apart otherwise. An AsyncTransport's
// thread drives all of its exchanges over one multi handle through
// libcurl's socket interface (it waits in epoll on the sockets libcurl
// names, and on an event counter that wakes it), with the same
// configuration of each transfer and the same cuts; plain HTTP straight to
// an address it carries on connections of its own in the same epoll set
// (the wire in h1.cpp).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "pkg/config/config.h"
#include "pkg/util/ascii.h"
#include "pkg/util/curl_cloexec.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/util/http/h1_internal.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::http {

using Steady = std::chrono::steady_clock;

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The URL for error texts: a password is replaced by "xxxxx".
std::string Redacted(const util::URL& u) {
  util::URL copy = u;
  size_t colon = copy.userinfo.find(':');
  if (copy.hasUserinfo && colon != std::string::npos) copy.userinfo = copy.userinfo.substr(0, colon) + ":xxxxx";
  return copy.String();
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace detail {

struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Steady::time_point idleSince;

  static Conn New(std::string key) {
    Conn c;
    c.multi = curl_multi_init();
    c.easy = curl_easy_init();
    c.key = std::move(key);
    if (c.multi) curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, 1L);
    return c;
  }
  bool ok() const { return multi && easy; }
  void Close() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

class ConnPool {
 public:
  explicit ConnPool(const TransportSettings& s) : settings_(s) {}
  ~ConnPool() { CloseIdle(); }

  Conn Take(const std::string& key) {
    std::vector<Conn> expired;
    Conn found;
    {
      std::lock_guard lock(mu_);
      expired = ExpireLocked();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = *it;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& c : expired) c.Close();
    if (found.ok()) return found;
    return Conn::New(key);
  }

  void Put(Conn c) {
    std::vector<Conn> drop;
    {
      std::lock_guard lock(mu_);
      drop = ExpireLocked();
      size_t same = std::count_if(idle_.begin(), idle_.end(), [&](const Conn& x) { return x.key == c.key; });
      if (same >= settings_.maxIdleConnsPerHost) {
        drop.push_back(c);
      } else {
        c.idleSince = Steady::now();
        idle_.push_back(c);
        while (idle_.size() > settings_.maxIdleConns) {
          drop.push_back(idle_.front());
          idle_.pop_front();
        }
      }
    }
    for (auto& x : drop) x.Close();
  }

  void CloseIdle() {
    std::deque<Conn> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    for (auto& c : all) c.Close();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  std::vector<Conn> ExpireLocked() {
    std::vector<Conn> out;
    auto now = Steady::now();
    while (!idle_.empty() && now - idle_.front().idleSince >= settings_.idleConnTimeout) {
      out.push_back(idle_.front());
      idle_.pop_front();
    }
    return out;
  }

  TransportSettings settings_;
  mutable std::mutex mu_;
  std::deque<Conn> idle_;  // oldest first
};

}  // namespace detail

namespace {

struct Exchange {
  Response resp;
  bool answered = false;  // a line of the answer's head came
  size_t maxBody = 0;
  bool tooLong = false;
  CURL* easy = nullptr;
  const std::function<bool(int, std::string_view)>* sink = nullptr;
  bool sinkStopped = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->answered = true;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx interim one): start over.
    ex->resp.headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->sink) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!(*ex->sink)(static_cast<int>(status), std::string_view(data, len))) {
      ex->sinkStopped = true;
      return 0;  // aborts the transfer
    }
    return len;
  }
  if (ex->maxBody && ex->resp.body.size() + len > ex->maxBody) {
    ex->tooLong = true;
    return 0;  // aborts the transfer
  }
  ex->resp.body.append(data, len);
  return len;
}

template <class T>
long L(T v) {
  return static_cast<long>(v);
}

long Ms(util::Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Why a request cannot be sent (its URL's scheme or host, a header, its
// context already ended), or none.
util::Error CheckRequest(const Request& req, const util::URL& u) {
  if (u.scheme != "http" && u.scheme != "https") return util::Errorf("unsupported protocol scheme %q", u.scheme);
  if (u.Hostname().empty()) return util::MakeError("no Host in request URL");
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k)) return util::Errorf("invalid header field name %q", k);
    if (HasLineBreakOrNul(v)) return util::Errorf("invalid header field value for %q", k);
  }
  return req.ctx.Err();
}

// The proxy of a request as libcurl takes it: the proxy function's
// decision, "" for a direct connection.
std::expected<std::string, util::Error> ProxyText(const ProxyFunc& proxy, const util::URL& u) {
  if (!proxy) return std::string();
  auto decision = proxy(u);
  if (!decision) return std::unexpected(decision.error());
  if (!*decision) return std::string();
  util::URL p = **decision;
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks5") {
    return std::unexpected(util::Errorf("unsupported proxy scheme %q", p.scheme));
  }
  if (p.scheme == "socks5") p.scheme = "socks5h";  // names are resolved by the proxy
  return p.String();
}

// The pool's key for a connection: the origin's scheme and host in lower
// case, and the proxy.
std::string PoolKey(const util::URL& u, const std::string& proxy) {
  std::string host_key = u.scheme + "://" + u.host;
  for (char& c : host_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host_key + "|" + proxy;
}

// The request's header fields as libcurl sends them. libcurl's own
// Content-Type, Accept and Expect are taken out unless the request has
// them: only what the caller asked for goes out.
curl_slist* HeaderList(const Headers& headers) {
  curl_slist* hdrs = nullptr;
  bool has_ct = false, has_accept = false, has_expect = false;
  for (const auto& [k, v] : headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
    std::string lk = k;
    for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    has_ct |= lk == "content-type";
    has_accept |= lk == "accept";
    has_expect |= lk == "expect";
  }
  if (!has_ct) hdrs = curl_slist_append(hdrs, "Content-Type:");
  if (!has_accept) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  return hdrs;
}

// Connection settings: time limits, keep-alive, the age of a reused
// connection.
void SetConnectionOptions(CURL* e, const TransportSettings& s) {
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Ms(s.connectTimeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, L(std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, L(std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive).count()));
  // No parallel attempt on the other address family: addresses are tried in turn.
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, Ms(s.connectTimeout));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   L(std::chrono::duration_cast<std::chrono::seconds>(s.idleConnTimeout).count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Ms(s.expectContinueTimeout));
}

// TLS versions and certificate checks, for the origin and the proxy.
void SetTLSOptions(CURL* e, const TransportSettings& s) {
  long tls =
      (s.force_tls_12 ? L(CURL_SSLVERSION_TLSv1_2) : L(CURL_SSLVERSION_TLSv1_0)) | L(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tls);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tls);
  long verify = s.skip_ssl_validation ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
  if (!s.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, s.caPath.c_str());
  if (!s.clientCertFile.empty() && !s.clientKeyFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, s.clientCertFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, s.clientKeyFile.c_str());
  }
}

void SetMethodAndBody(CURL* e, const std::string& method, const Request& req) {
  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// No answer within the response-header limit: a time-out.
class HeaderTimeout final : public util::ErrorNode {
 public:
  std::string Message() const override { return "net/http: timeout awaiting response headers"; }
  std::shared_ptr<const util::ErrorNode> Unwrap() const override { return util::ErrDeadlineExceeded().node(); }
};

util::Error HeaderTimeoutError() { return util::Error::Make<HeaderTimeout>(); }

// The longest poll while a request is written, so that the moment it is
// written whole is seen closely.
constexpr int kWritingPollMs = 50;

// The time limit of an exchange starting at `start`: the client's and the
// context's, whichever ends first; none when neither has one.
std::optional<Steady::time_point> ExchangeDeadline(Steady::time_point start, util::Duration timeout,
                                                   const util::Context& ctx) {
  std::optional<Steady::time_point> deadline;
  if (timeout > util::Duration::zero()) deadline = start + timeout;
  if (auto d = ctx.Deadline()) {
    auto at = start + std::chrono::duration_cast<Steady::duration>(*d - util::Now());
    if (!deadline || at < *deadline) deadline = at;
  }
  return deadline;
}

// One exchange on a pooled connection's handles: configured, run to its
// end, its response taken. The handles keep pointing at its header list
// and error buffer until Run and Detach let go of them.
class Transfer {
 public:
  // What ended the transfer: libcurl's result, or why it was cut short.
  struct Ending {
    util::Error aborted;
    CURLcode result = CURLE_OK;
  };

  Transfer(CURLM* multi, CURL* easy, const Request& req, const TransportSettings& settings)
      : multi_(multi), easy_(easy), req_(req), settings_(settings) {
    ex_.maxBody = req.maxBodyBytes;
    ex_.easy = easy_;
    if (req.bodySink) ex_.sink = &req.bodySink;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers_); }

  // Every option of the handle, from a reset: what is sent, where the
  // answer goes, connection, TLS, proxy, method and body.
  void Configure(const std::string& method, const std::string& proxy) {
    CURL* e = easy_;
    curl_easy_reset(e);
    util::OpenSocketsCloseOnExec(e);
    headers_ = HeaderList(req_.headers);
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex_);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, L(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SetConnectionOptions(e, settings_);
    SetTLSOptions(e, settings_);
    // The proxy: only the decision taken; an empty text also keeps libcurl
    // from reading proxies from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    SetMethodAndBody(e, method, req_);
  }

  // Runs the exchange to its end. The error of a transfer that failed or
  // was cut short: by the context, the time limit, a TLS handshake that
  // ran too long, or a body over the limit.
  util::Error Run(util::Duration timeout, bool tlsOrigin) {
    const auto start = Steady::now();
    const std::optional<Steady::time_point> deadline = ExchangeDeadline(start, timeout, req_.ctx);
    curl_multi_add_handle(multi_, easy_);
    return Finish(Drive(start, deadline, tlsOrigin), tlsOrigin);
  }

  // The end of a transfer whose handle was added to the multi handle (by
  // Run, or by a driver of many transfers): the handle out of it, the
  // exchange's error, its trace reported.
  util::Error Finish(const Ending& ending, bool tlsOrigin) {
    EndTransfer();
    util::Error err = Failure(ending);
    if (req_.trace) req_.trace(Trace(ending, err, tlsOrigin));
    return err;
  }

  // The handle lets go of the error buffer, ready for the pool.
  void Detach() { curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr); }

  // The body sink ended the exchange early.
  bool SinkStopped() const { return ex_.sinkStopped; }

  Response TakeResponse() {
    ex_.resp.status = static_cast<int>(status_);
    return std::move(ex_.resp);
  }

  // Connected (or connecting) and the TLS handshake not done yet.
  bool HandshakePending() const {
    curl_off_t tls_done = 0, pretransfer = 0;
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return tls_done == 0 && pretransfer == 0;
  }

  // Connected, the TLS handshake not done, and longer than its time limit
  // since the connection was made (`elapsed` counts from the start).
  bool HandshakeTooLong(Steady::duration elapsed) const {
    curl_off_t connected = 0, tls_done = 0, pretransfer = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return connected > 0 && tls_done == 0 && pretransfer == 0 &&
           elapsed_us - connected >
               std::chrono::duration_cast<std::chrono::microseconds>(settings_.tlsHandshakeTimeout).count();
  }

  // The request was written whole (as first seen at a look) and no byte
  // of the answer came within the response-header limit. Sets `waitMs` to
  // at most the time until the next look that matters.
  bool HeadersTooLong(Steady::time_point now, int& waitMs) {
    const util::Duration limit = settings_.responseHeaderTimeout;
    if (limit <= util::Duration::zero() || ex_.answered) return false;
    if (!written_) {
      curl_off_t pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (pretransfer == 0 || uploaded < static_cast<curl_off_t>(req_.body.size())) {
        waitMs = std::min(waitMs, kWritingPollMs);
        return false;
      }
      written_ = now;
    }
    if (now - *written_ >= limit) return true;
    const auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(*written_ + limit - now).count() + 1;
    waitMs = static_cast<int>(std::clamp<long long>(rem, 1, waitMs));
    return false;
  }

 private:
  // Drives the multi handle until the transfer is done: woken by the end
  // of the context, and on its own at the time limit and while the TLS
  // handshake of an HTTPS origin may run too long.
  Ending Drive(Steady::time_point start, std::optional<Steady::time_point> deadline, bool tlsOrigin) {
    Ending ending;
    bool done = false;
    // The context's end wakes the poll below: a long exchange (a watch, a
    // stream) does not need to wake on its own to notice it.
    util::DoneCallback woken = util::OnDone(req_.ctx, [multi = multi_] { curl_multi_wakeup(multi); });
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        ending.aborted = util::MakeError(curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          ending.result = m->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (auto err = req_.ctx.Err()) {
        ending.aborted = err;
        break;
      }
      auto now = Steady::now();
      if (deadline && now >= *deadline) {
        ending.aborted = util::Errorf("%w (client timeout exceeded)", util::ErrDeadlineExceeded());
        break;
      }
      if (tlsOrigin && HandshakeTooLong(now - start)) {
        ending.aborted = util::MakeError("TLS handshake timeout");
        break;
      }
      // Short waits only while a TLS handshake may run past its limit or
      // while the request is written under a response-header limit;
      // otherwise libcurl's own timers, the deadline, that limit and the
      // context's end are what wakes the poll (an idle watch sleeps until
      // one of them).
      int wait_ms = tlsOrigin && HandshakePending() ? 50 : 60000;
      if (HeadersTooLong(now, wait_ms)) {
        ending.aborted = HeaderTimeoutError();
        break;
      }
      if (deadline) {
        auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(rem, 1, wait_ms));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    return ending;
  }

  // The connection events of this attempt: libcurl's result code and the
  // stages its timings reached.
  ConnTrace Trace(const Ending& ending, const util::Error& err, bool tlsOrigin) const {
    ConnTrace t;
    long connects = 0;
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
    t.newConnection = connects > 0;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && *ip != '\0') {
      const std::string host(ip);
      t.address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    if (t.newConnection) t.lookedUp = !IsIPLiteral(req_.url);
    if (!err) return t;
    t.error = err.message();
    using F = ConnTrace::Failure;
    if (ending.aborted) {
      if (ending.aborted.message() == "TLS handshake timeout") {
        t.failure = F::TLS;
      } else if (util::Is(ending.aborted, util::ErrDeadlineExceeded())) {
        t.failure = StageReached(tlsOrigin);
      } else {
        t.failure = F::Other;
      }
      return t;
    }
    switch (ending.result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        t.failure = F::DNS;
        break;
      case CURLE_COULDNT_CONNECT:
        t.failure = F::Connect;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
        t.failure = F::TLS;
        break;
      case CURLE_SEND_ERROR:
        t.failure = F::Write;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        t.failure = StageReached(tlsOrigin);
        break;
      default:
        t.failure = F::Other;
    }
    return t;
  }

  // The stage a timed-out attempt was in: the first one its timings never
  // reached.
  ConnTrace::Failure StageReached(bool tlsOrigin) const {
    curl_off_t lookup = 0, connected = 0, tls = 0;
    curl_easy_getinfo(easy_, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls);
    if (lookup == 0 && !IsIPLiteral(req_.url)) return ConnTrace::Failure::DNS;
    if (connected == 0) return ConnTrace::Failure::Connect;
    if (tlsOrigin && tls == 0) return ConnTrace::Failure::TLS;
    return ConnTrace::Failure::Other;
  }

  static bool IsIPLiteral(const std::string& url) {
    auto u = util::ParseURL(url);
    if (!u) return false;
    const std::string host = u->Hostname();
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }

  // The status read, the handle out of the multi handle, the header list
  // released.
  void EndTransfer() {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }

  // The exchange's error, the first that applies: the cut, a body over
  // the limit, libcurl's failure (a time-out wrapping
  // util::ErrDeadlineExceeded()).
  util::Error Failure(const Ending& ending) const {
    util::Error err = ending.aborted;
    if (ex_.sinkStopped && (ending.result == CURLE_OK || ending.result == CURLE_WRITE_ERROR)) return err;
    if (!err && ex_.tooLong) err = util::Errorf("response body larger than %d bytes", ex_.maxBody);
    if (!err && ending.result != CURLE_OK) {
      std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(ending.result));
      if (ending.result == CURLE_OPERATION_TIMEDOUT) {
        err = util::Errorf("%s: %w", text, util::ErrDeadlineExceeded());
      } else {
        err = util::MakeError(text);
      }
    }
    return err;
  }

  CURLM* const multi_;
  CURL* const easy_;
  const Request& req_;
  const TransportSettings& settings_;
  Exchange ex_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  curl_slist* headers_ = nullptr;
  long status_ = 0;
  std::optional<Steady::time_point> written_;  // when the request was seen written whole
};

}  // namespace

Transport::Transport(TransportSettings settings, ProxyFunc proxy)
    : settings_(settings), proxy_(std::move(proxy)), pool_(std::make_unique<detail::ConnPool>(settings_)) {
  GlobalInit();
}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }
size_t Transport::IdleConnections() const { return pool_->Size(); }

std::expected<Response, util::Error> Transport::RoundTrip(const Request& req, util::Duration timeout) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto u = util::ParseURL(req.url);
  if (!u) return std::unexpected(u.error());
  const std::string shown = Redacted(*u);
  auto fail = [&](const util::Error& cause) -> std::unexpected<util::Error> {
    return std::unexpected(util::Errorf("%s %q: %w", method, shown, cause));
  };
  if (!IsToken(method)) return std::unexpected(util::Errorf("invalid method %q", method));
  if (util::Error err = CheckRequest(req, *u)) return fail(err);
  auto proxy = ProxyText(proxy_, *u);
  if (!proxy) return fail(proxy.error());

  detail::Conn conn = pool_->Take(PoolKey(*u, *proxy));
  if (!conn.ok()) {
    conn.Close();
    return fail(util::MakeError("cannot create a connection handle"));
  }
  Transfer transfer(conn.multi, conn.easy, req, settings_);
  transfer.Configure(method, *proxy);
  if (util::Error err = transfer.Run(timeout, u->scheme == "https")) {
    conn.Close();  // a connection left mid-exchange is never reused
    return fail(err);
  }
  transfer.Detach();
  if (transfer.SinkStopped()) {
    conn.Close();  // the rest of the body was never read
  } else {
    pool_->Put(conn);
  }
  return transfer.TakeResponse();
}

// ---- Asynchronous exchanges ------------------------------------------------------

namespace {

// The address of a host given as one ("127.0.0.1", "[::1]") with its
// port (80 when none), for a connection of the transport's own.
bool AddressOf(const util::URL& u, sockaddr_storage& addr, socklen_t& len) {
  const std::string host = u.Hostname();
  const std::string portText = u.Port();
  int port = 80;
  if (!portText.empty()) {
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return false;
  }
  addr = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

std::atomic<detail::OpenSocketFunc> detail::openSocket{&::socket};

struct AsyncTransport::Impl {
  struct Conn;
  struct Origin;
  // One exchange: its request (which its transfer and the handle point
  // into, so a job never moves), its answer's destination, its limits.
  struct Job {
    Request req;
    CompletionWithRequest done;
    util::Duration timeout{};
    std::string method;
    util::URL url;  // shown (redacted) in errors
    std::string proxy;
    bool tls = false;
    CURL* easy = nullptr;
    std::optional<Transfer> transfer;
    Steady::time_point start;
    std::optional<Steady::time_point> deadline;
    size_t slot = 0;  // its place in `active`
    std::atomic<bool> ctxEnded{false};
    util::DoneCallback woken;
    // On a connection of the transport's own (plain HTTP straight to an
    // address): where to, what is asked, and where it is now.
    bool own = false;
    std::string originKey;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    std::string target;
    std::string host;
    Origin* origin = nullptr;
    Conn* conn = nullptr;  // none while it waits for one
    bool retried = false;
    // Its place among the exchanges waiting for a connection.
    bool waits = false;
    Job* waitPrev = nullptr;
    Job* waitNext = nullptr;
  };
  // A connection of the transport's own: in the epoll set from its
  // socket's start to its end (edge-triggered, read and write), so that an
  // exchange on it changes nothing there.
  struct Conn {
    int fd = -1;
    uint32_t slot = 0;
    uint32_t gen = 0;
    Origin* origin = nullptr;
    Job* job = nullptr;
    bool connecting = false;
    bool reused = false;  // an answer came on it before
    bool peerClosed = false;  // the peer ended its side
    Steady::time_point since;  // connecting or idle since
    std::string head;          // the request's head, its room kept
    size_t body = 0;           // of the request's body sent after it
    size_t written = 0;        // of head and body
    Steady::time_point sent;   // when head and body were written whole
    std::string room;          // read into
    detail::ResponseReader reader;
  };
  // The connections to one address and the exchanges waiting for one.
  struct Origin {
    std::vector<Conn*> idle;  // the most recent last
    size_t open = 0;
    // The exchanges waiting, the first to go first.
    Job* waitFirst = nullptr;
    Job* waitLast = nullptr;
    // The waiting exchanges are being served: an exchange that ends
    // meanwhile leaves the rest to that loop.
    bool serving = false;
  };
  static constexpr size_t kSpareHandles = 64;
  static constexpr size_t kSpareJobs = 64;
  static constexpr int kMaxEvents = 64;
  static constexpr size_t kReadRoom = 16 << 10;
  // Epoll data of an own connection: this bit, its generation, its slot.
  static constexpr uint64_t kOwnTag = uint64_t{1} << 63;

  std::shared_ptr<Transport> transport;
  std::string threadName;
  size_t maxConnsPerHost = 0;
  CURLM* multi = nullptr;
  // The thread waits on `epollFd`: the sockets libcurl asks for, its own
  // connections, and `wakeFd`, an event counter the other threads add to.
  int epollFd = -1;
  int wakeFd = -1;
  mutable util::Mutex mu;
  std::vector<std::unique_ptr<Job>> queue GUARDED_BY(mu);
  // Jobs done with, for the next requests (their room kept): freed and
  // made again on different threads they would cost more.
  std::vector<std::unique_ptr<Job>> spareJobs GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  // The thread is (about to be) waiting with an empty queue: the next
  // request wakes it, the ones that follow find it awake.
  bool waiting GUARDED_BY(mu) = false;
  std::thread thread;  // set once under `mu` before `stopping`, joined after
  std::atomic<size_t> inFlight{0};
  // Some exchange's context ended since the last pass.
  std::atomic<bool> anyCtxEnded{false};
  // The thread's own.
  std::vector<std::unique_ptr<Job>> active;
  std::vector<std::unique_ptr<Job>> finished;  // for `spareJobs`
  std::vector<CURL*> spare;
  // When libcurl wants its timeout handling run, if it does.
  std::optional<Steady::time_point> curlTimer;
  // The sockets in the epoll set, by number.
  static constexpr uint8_t kUnwatched = 0, kWatched = 1, kParked = 2;
  std::vector<uint8_t> watched;
  // The own connections by slot (empty slots free), and their origins.
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<uint32_t> freeSlots;
  std::unordered_map<std::string, std::unique_ptr<Origin>> origins;
  // The thread ends every exchange: none starts any more.
  bool finishing = false;

  bool ok() const { return multi != nullptr && epollFd >= 0 && wakeFd >= 0; }

  void Wake() const {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  static std::unexpected<util::Error> Failed(const Job& j, const util::Error& cause) {
    return std::unexpected(util::Errorf("%s %q: %w", j.method, Redacted(j.url), cause));
  }

  static util::Error StoppedError() { return util::Errorf("%w (the transport was stopped)", util::ErrCanceled()); }

  // libcurl's wish for a socket: the events to wait for, or none. A socket
  // libcurl lets go of (a connection back in its cache) stays in the epoll
  // set, parked with no events, so that the next exchange on it changes it
  // back with one call rather than adding it anew.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (s < 0) return 0;
    auto& state = self->watched;
    if (static_cast<size_t>(s) >= state.size()) state.resize(static_cast<size_t>(s) + 1, kUnwatched);
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_REMOVE) {
      if (state[s] != kUnwatched && ::epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev) == 0) {
        state[s] = kParked;
      } else {
        (void)::epoll_ctl(self->epollFd, EPOLL_CTL_DEL, s, nullptr);
        state[s] = kUnwatched;
      }
      return 0;
    }
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    // The set may disagree with what is noted (a parked socket closed, its
    // number taken by a new one): then the other call.
    int op = state[s] != kUnwatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(self->epollFd, op, s, &ev) != 0) {
      op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (::epoll_ctl(self->epollFd, op, s, &ev) != 0) {
        state[s] = kUnwatched;
        return 0;
      }
    }
    state[s] = kWatched;
    return 0;
  }

  // An event on a parked socket (its peer closed or reset it): out of the
  // set; libcurl finds the connection dead when it looks at it again.
  bool DropIfParked(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= watched.size() || watched[fd] != kParked) return false;
    (void)::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watched[fd] = kUnwatched;
    return true;
  }

  // libcurl's timeout: in `ms` milliseconds, or none (-1).
  static int OnTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->curlTimer.reset();
    } else {
      self->curlTimer = Steady::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void Begin(std::unique_ptr<Job> j) {
    j->start = Steady::now();
    j->deadline = ExchangeDeadline(j->start, j->timeout, j->req.ctx);
    j->woken = util::OnDone(j->req.ctx, [this, job = j.get()] {
      job->ctxEnded.store(true, std::memory_order_relaxed);
      anyCtxEnded.store(true, std::memory_order_release);
      Wake();
    });
    if (j->own) {
      Job* job = j.get();
      j->slot = active.size();
      active.push_back(std::move(j));
      return StartOwn(job);
    }
    CURL* easy = nullptr;
    if (!spare.empty()) {
      easy = spare.back();
      spare.pop_back();
    } else {
      easy = curl_easy_init();
    }
    if (easy == nullptr) {
      j->woken = {};
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      j->done(Failed(*j, util::MakeError("cannot create a connection handle")), std::move(j->req));
      return;
    }
    j->easy = easy;
    j->transfer.emplace(multi, easy, j->req, transport->settings_);
    j->transfer->Configure(j->method, j->proxy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, j.get());
    j->slot = active.size();
    Job* job = j.get();
    active.push_back(std::move(j));
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      End(job, Transfer::Ending{util::MakeError(curl_multi_strerror(mc))});
    }
  }

  // An exchange out of `active`, its answer given.
  void Complete(Job* j, std::expected<Response, util::Error> result) {
    j->woken = {};  // waits for a call in progress
    const size_t slot = j->slot;
    std::unique_ptr<Job> job = std::move(active[slot]);
    if (slot + 1 != active.size()) {
      active[slot] = std::move(active.back());
      active[slot]->slot = slot;
    }
    active.pop_back();
    inFlight.fetch_sub(1, std::memory_order_relaxed);
    CompletionWithRequest done = std::move(job->done);
    // The handle's pointers into the request are replaced before its next
    // use: the request may go.
    Request sent = std::move(job->req);
    Recycle(std::move(job));
    done(std::move(result), std::move(sent));
  }

  // A job back to its first state, kept for another request.
  void Recycle(std::unique_ptr<Job> j) {
    if (finished.size() >= kSpareJobs) return;
    j->req = Request{};
    j->done = nullptr;
    j->timeout = {};
    j->tls = false;
    j->easy = nullptr;
    j->transfer.reset();
    j->deadline.reset();
    j->slot = 0;
    j->ctxEnded.store(false, std::memory_order_relaxed);
    j->woken = {};
    j->own = false;
    j->origin = nullptr;
    j->conn = nullptr;
    j->retried = false;
    j->waits = false;
    j->waitPrev = j->waitNext = nullptr;
    finished.push_back(std::move(j));
  }

  // The end of an active exchange: out of the multi handle, its handle
  // kept for the next one, its answer given. An own exchange cut short
  // closes its connection.
  void End(Job* j, const Transfer::Ending& ending) {
    if (j->own) return EndOwn(j, Failed(*j, ending.aborted));
    j->woken = {};
    util::Error err = j->transfer->Finish(ending, j->tls);
    j->transfer->Detach();
    std::expected<Response, util::Error> result =
        err ? std::expected<Response, util::Error>(Failed(*j, err)) : j->transfer->TakeResponse();
    // A connection cut mid-exchange or not read to its end is closed by
    // libcurl, never put back in the cache.
    if (spare.size() < kSpareHandles) {
      spare.push_back(j->easy);
    } else {
      curl_easy_cleanup(j->easy);
    }
    Complete(j, std::move(result));
  }

  // ---- Own connections ----

  Origin& OriginOf(Job* j) {
    auto& o = origins[j->originKey];
    if (!o) o = std::make_unique<Origin>();
    return *o;
  }

  static uint64_t Tag(const Conn& c) { return kOwnTag | (uint64_t{c.gen} << 32) | c.slot; }

  // An own exchange on its way: an idle connection to its origin, a new
  // one while there is room, else a wait for one. A retry takes a new
  // connection when it may.
  void StartOwn(Job* j) {
    Origin& o = OriginOf(j);
    j->origin = &o;
    const bool room = maxConnsPerHost == 0 || o.open < maxConnsPerHost;
    if (!o.idle.empty() && !(j->retried && room)) {
      Conn* c = o.idle.back();
      o.idle.pop_back();
      return Attach(c, j);
    }
    if (room) return Connect(o, j);
    j->waits = true;
    j->waitPrev = o.waitLast;
    j->waitNext = nullptr;
    (o.waitLast ? o.waitLast->waitNext : o.waitFirst) = j;
    o.waitLast = j;
  }

  // An exchange out of the wait for a connection.
  static void Unwait(Origin& o, Job* j) {
    (j->waitPrev ? j->waitPrev->waitNext : o.waitFirst) = j->waitNext;
    (j->waitNext ? j->waitNext->waitPrev : o.waitLast) = j->waitPrev;
    j->waits = false;
    j->waitPrev = j->waitNext = nullptr;
  }

  void Connect(Origin& o, Job* j) {
    const int fd = detail::openSocket.load(std::memory_order_relaxed)(
        j->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return EndOwn(j, Failed(*j, util::Errorf("dial tcp %s: socket: %s", j->host, ErrnoText(errno))));
    const TransportSettings& s = transport->settings_;
    const int one = 1;
    const int keepSecs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive).count()));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepSecs, sizeof keepSecs);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepSecs, sizeof keepSecs);
    uint32_t slot;
    if (!freeSlots.empty()) {
      slot = freeSlots.back();
      freeSlots.pop_back();
    } else {
      slot = static_cast<uint32_t>(conns.size());
      conns.push_back(std::make_unique<Conn>());
    }
    Conn* c = conns[slot].get();
    c->fd = fd;
    c->slot = slot;
    c->gen = (c->gen + 1) & 0x7fffffffu;
    c->origin = &o;
    c->reused = false;
    c->peerClosed = false;
    c->since = Steady::now();
    o.open++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = Tag(*c);
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      CloseConn(c);
      return EndOwn(j, Failed(*j, util::Errorf("dial tcp %s: epoll: %s", j->host, ErrnoText(err))));
    }
    c->connecting = ::connect(fd, reinterpret_cast<const sockaddr*>(&j->addr), j->addrLen) != 0;
    if (c->connecting && errno != EINPROGRESS) {
      const int err = errno;
      CloseConn(c);
      return EndOwn(j, Failed(*j, util::Errorf("dial tcp %s: connect: %s", j->host, ErrnoText(err))));
    }
    Attach(c, j);
  }

  // The exchange on the connection: its head written, sent when connected.
  void Attach(Conn* c, Job* j) {
    c->job = j;
    j->conn = c;
    const std::string& method = j->method;
    const bool withLength = !(method == "GET" && j->req.body.empty()) && method != "HEAD" &&
                            (!j->req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    c->head.clear();
    detail::AppendRequestHead(c->head, method, j->target, j->host, j->req.headers, withLength, j->req.body.size());
    // Exactly the length said follows the head, none without one (a HEAD
    // request's body is never sent): else the rest would be read as the
    // next request.
    c->body = withLength ? j->req.body.size() : 0;
    c->written = 0;
    c->reader.Reset(method == "HEAD", j->req.maxBodyBytes);
    if (!c->connecting) Send(c);
  }

  // Writes what is left of the request, head and body in one call; false
  // when the connection is gone.
  bool Send(Conn* c) {
    const std::string_view body(c->job->req.body.data(), c->body);
    const size_t total = c->head.size() + body.size();
    while (c->written < total) {
      iovec iov[2];
      size_t n = 0;
      if (c->written < c->head.size()) {
        iov[n++] = {c->head.data() + c->written, c->head.size() - c->written};
        if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        const size_t off = c->written - c->head.size();
        iov[n++] = {const_cast<char*>(body.data()) + off, body.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      const ssize_t w = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
      if (w >= 0) {
        c->written += static_cast<size_t>(w);
        if (c->written == total) c->sent = Steady::now();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // The peer may have answered before it stopped reading.
      const int err = errno;
      if (!Receive(c)) return false;
      return Broken(c, util::Errorf("write tcp %s: %s", c->job->host, ErrnoText(err)));
    }
    return true;
  }

  // A connection that failed before its answer was whole: the exchange
  // goes once more on another connection when this one was kept alive and
  // nothing of an answer came (the peer closed it meanwhile), else fails.
  bool Broken(Conn* c, const util::Error& err) {
    Job* j = c->job;
    const bool retry = c->reused && !c->reader.Started() && !j->retried;
    c->job = nullptr;
    j->conn = nullptr;
    Origin* o = c->origin;
    CloseConn(c);
    if (retry) {
      j->retried = true;
      StartOwn(j);
      ServeWaiting(*o);
      return false;
    }
    EndOwn(j, Failed(*j, err));
    return false;
  }

  // Reads what came; false when the connection is gone or no longer
  // carries an exchange.
  bool Receive(Conn* c) {
    if (c->room.size() < kReadRoom) c->room.resize(kReadRoom);
    for (;;) {
      const ssize_t n = ::recv(c->fd, c->room.data(), c->room.size(), 0);
      if (n > 0) {
        size_t used = 0;
        const auto state = c->reader.Feed(std::string_view(c->room.data(), static_cast<size_t>(n)), used);
        if (state == detail::ResponseReader::State::More) continue;
        if (state == detail::ResponseReader::State::Failed) return Broken(c, c->reader.Error());
        // Bytes past the answer, or a request not all sent: the connection
        // carries nothing more. An answer that ended where the room did
        // may have more behind it, not to be signalled again.
        bool keep = c->reader.KeepAlive() && !c->peerClosed && used == static_cast<size_t>(n) &&
                    c->written == c->head.size() + c->body;
        if (keep && used == c->room.size()) keep = NothingMore(c->fd);
        Answered(c, keep);
        return false;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return Broken(c, util::Errorf("read tcp %s: %s", c->job->host, ErrnoText(errno)));
      if (c->reader.End() == detail::ResponseReader::State::Done) {
        Answered(c, false);
        return false;
      }
      return Broken(c, c->reader.Error());
    }
  }

  // The answer is whole: the connection kept for the next exchange (a
  // waiting one first) or closed, the answer given.
  void Answered(Conn* c, bool keep) {
    Job* j = c->job;
    Response resp = std::move(c->reader.Answer());
    c->job = nullptr;
    j->conn = nullptr;
    Origin* o = c->origin;
    if (keep) {
      c->reused = true;
      c->since = Steady::now();
      o->idle.push_back(c);
    } else {
      CloseConn(c);
    }
    ServeWaiting(*o);
    Complete(j, std::move(resp));
  }

  // An own exchange that ends without an answer: its connection closed
  // (when it still has one) or its place in the wait given up.
  void EndOwn(Job* j, std::expected<Response, util::Error> result) {
    Origin* o = j->origin;
    if (j->conn) {
      Conn* c = j->conn;
      c->job = nullptr;
      j->conn = nullptr;
      CloseConn(c);
    } else if (o && j->waits) {
      Unwait(*o, j);
    }
    if (o && !finishing) ServeWaiting(*o);
    Complete(j, std::move(result));
  }

  // The waiting exchanges of `o` onto the connections free or possible.
  // One loop at a time: an exchange whose connection fails at once ends
  // within StartOwn, and the loop goes on with the next rather than going
  // a level deeper for each.
  void ServeWaiting(Origin& o) {
    if (o.serving) return;
    o.serving = true;
    while (o.waitFirst && (!o.idle.empty() || maxConnsPerHost == 0 || o.open < maxConnsPerHost)) {
      Job* j = o.waitFirst;
      Unwait(o, j);
      StartOwn(j);
    }
    o.serving = false;
  }

  // Nothing more to read on a socket, and its peer has not closed it.
  static bool NothingMore(int fd) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void CloseConn(Conn* c) {
    ::close(c->fd);  // out of the epoll set with it
    c->fd = -1;
    c->job = nullptr;
    c->connecting = false;
    if (c->origin) {
      std::erase(c->origin->idle, c);
      c->origin->open--;
      c->origin = nullptr;
    }
    c->gen = (c->gen + 1) & 0x7fffffffu;  // events still read for it are dropped
    freeSlots.push_back(c->slot);
  }

  void OnOwnEvent(uint64_t tag, uint32_t events) {
    const uint32_t slot = static_cast<uint32_t>(tag);
    const uint32_t gen = static_cast<uint32_t>(tag >> 32) & 0x7fffffffu;
    if (slot >= conns.size() || conns[slot]->fd < 0 || conns[slot]->gen != gen) return;
    Conn* c = conns[slot].get();
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->peerClosed = true;
    if (!c->job) {
      // Idle: the peer closed it or sent what nobody asked for.
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        Origin* o = c->origin;
        CloseConn(c);
        ServeWaiting(*o);
      }
      return;
    }
    if (c->connecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        Job* j = c->job;
        c->job = nullptr;
        j->conn = nullptr;
        CloseConn(c);
        return EndOwn(j, Failed(*j, util::Errorf("dial tcp %s: connect: %s", j->host, ErrnoText(err))));
      }
      c->connecting = false;
      if (!Send(c)) return;
    } else if ((events & EPOLLOUT) && c->written < c->head.size() + c->body) {
      if (!Send(c)) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) (void)Receive(c);
  }

  // Idle connections past their time closed; a connect past its time cut.
  // Returns the longest wait until the next look.
  int CutOwn(Steady::time_point now, int waitMs) {
    const auto idleLimit = transport->settings_.idleConnTimeout;
    for (auto& [key, o] : origins) {
      while (!o->idle.empty() && now - o->idle.front()->since >= idleLimit) {
        CloseConn(o->idle.front());
      }
    }
    return waitMs;
  }

  void CloseAllOwn() {
    for (auto& c : conns) {
      if (c->fd >= 0) CloseConn(c.get());
    }
  }

  // Every exchange libcurl is done with, ended; all of them when libcurl
  // failed.
  void EndDone(CURLMcode mc) {
    // A socket libcurl let go of just before its event was read is no
    // failure.
    if (mc != CURLM_OK && mc != CURLM_BAD_SOCKET) {
      const util::Error err = util::MakeError(curl_multi_strerror(mc));
      for (size_t i = active.size(); i-- > 0;) {
        if (i < active.size() && !active[i]->own) End(active[i].get(), Transfer::Ending{err});
      }
      return;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      const CURLcode result = m->data.result;
      Job* j = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &j);
      if (j != nullptr) End(j, Transfer::Ending{{}, result});
    }
  }

  // An exchange on a connection of the transport's own: its request was
  // written whole and no byte of the answer came within the
  // response-header limit. Sets `waitMs` to at most the time until then.
  bool OwnHeadersTooLong(const Job* j, Steady::time_point now, int& waitMs) const {
    const util::Duration limit = transport->settings_.responseHeaderTimeout;
    const Conn* c = j->conn;
    if (limit <= util::Duration::zero() || !j->own || c == nullptr || c->connecting) return false;
    if (c->written < c->head.size() + c->body || c->reader.Started()) return false;
    if (now - c->sent >= limit) return true;
    const auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(c->sent + limit - now).count() + 1;
    waitMs = static_cast<int>(std::clamp<long long>(rem, 1, waitMs));
    return false;
  }

  // libcurl's timeout handling, when it is due.
  void RunTimerIfDue(Steady::time_point now) {
    if (!curlTimer || now < *curlTimer) return;
    curlTimer.reset();
    int running = 0;
    EndDone(curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running));
  }

  // The exchanges cut short: by their context, their time limit, a TLS
  // handshake that runs too long, a connect that runs too long. Returns
  // the longest wait until the next pass: the nearest limit, 50 ms while a
  // handshake may run too long, a second at most.
  int CutAndWait(Steady::time_point now) {
    const bool ctxEnded = anyCtxEnded.exchange(false, std::memory_order_acquire);
    const auto connectLimit = transport->settings_.connectTimeout;
    int waitMs = 1000;
    for (size_t i = active.size(); i-- > 0;) {
      if (i >= active.size()) continue;  // an answer ended more than one
      Job* j = active[i].get();
      util::Error cut;
      if (ctxEnded && j->ctxEnded.load(std::memory_order_relaxed)) {
        cut = j->req.ctx.Err();
      } else if (j->deadline && now >= *j->deadline) {
        cut = util::Errorf("%w (client timeout exceeded)", util::ErrDeadlineExceeded());
      } else if (j->tls && j->transfer->HandshakeTooLong(now - j->start)) {
        cut = util::MakeError("TLS handshake timeout");
      } else if (j->own && j->conn && j->conn->connecting && now - j->conn->since >= connectLimit) {
        cut = util::Errorf("dial tcp %s: connect: %w (connection timed out)", j->host, util::ErrDeadlineExceeded());
      } else if (j->transfer ? j->transfer->HeadersTooLong(now, waitMs) : OwnHeadersTooLong(j, now, waitMs)) {
        cut = HeaderTimeoutError();
      }
      if (cut) {
        End(j, Transfer::Ending{cut});
        continue;
      }
      if (j->tls && j->transfer->HandshakePending()) waitMs = std::min(waitMs, 50);
      if (j->deadline) {
        const auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(*j->deadline - now).count() + 1;
        waitMs = static_cast<int>(std::clamp<long long>(rem, 1, waitMs));
      }
      if (j->own && j->conn && j->conn->connecting) {
        const auto rem =
            std::chrono::duration_cast<std::chrono::milliseconds>(j->conn->since + connectLimit - now).count() + 1;
        waitMs = static_cast<int>(std::clamp<long long>(rem, 1, waitMs));
      }
    }
    if (curlTimer) {
      const auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(*curlTimer - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(rem, 0, waitMs));
    }
    return CutOwn(now, waitMs);
  }

  void Run() {
    std::vector<std::unique_ptr<Job>> incoming;
    epoll_event events[kMaxEvents];
    int waitMs = 0;
    for (;;) {
      bool wait = false;
      {
        util::MutexLock lock(mu);
        if (stopping) break;
        if (queue.empty() && waitMs != 0) {
          waiting = true;
          wait = true;
        }
      }
      // Waits for a socket, a wake-up or the next limit; then the sockets
      // that are ready go to libcurl or to their own connection, and the
      // new exchanges begin.
      const int n = ::epoll_wait(epollFd, events, kMaxEvents, wait ? waitMs : 0);
      if (wait) {
        util::MutexLock lock(mu);
        waiting = false;
      }
      for (int i = 0; i < n; i++) {
        const uint64_t tag = events[i].data.u64;
        if (tag & kOwnTag) {
          OnOwnEvent(tag, events[i].events);
          continue;
        }
        const int fd = events[i].data.fd;
        if (fd == wakeFd) {
          uint64_t count = 0;
          (void)!::read(wakeFd, &count, sizeof count);
          continue;
        }
        if (DropIfParked(fd)) continue;
        const uint32_t e = events[i].events;
        int mask = 0;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (e & EPOLLERR) mask |= CURL_CSELECT_ERR;
        int running = 0;
        EndDone(curl_multi_socket_action(multi, fd, mask, &running));
      }
      {
        // Those queued by the answers just given too.
        util::MutexLock lock(mu);
        if (stopping) break;
        incoming.swap(queue);
        while (!finished.empty() && spareJobs.size() < kSpareJobs) {
          spareJobs.push_back(std::move(finished.back()));
          finished.pop_back();
        }
      }
      for (auto& j : incoming) Begin(std::move(j));
      incoming.clear();
      const auto now = Steady::now();
      RunTimerIfDue(now);
      waitMs = CutAndWait(now);
    }
    const util::Error stopped = StoppedError();
    finishing = true;
    while (!active.empty()) End(active.back().get(), Transfer::Ending{stopped});
    CloseAllOwn();
    std::vector<std::unique_ptr<Job>> left;
    {
      util::MutexLock lock(mu);
      left.swap(queue);
    }
    for (auto& j : left) {
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      j->done(Failed(*j, stopped), std::move(j->req));
    }
  }
};

AsyncTransport::AsyncTransport(std::shared_ptr<Transport> transport, std::string threadName, size_t maxConnsPerHost)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->transport = std::move(transport);
  impl_->threadName = std::move(threadName);
  impl_->maxConnsPerHost = maxConnsPerHost;
  impl_->multi = curl_multi_init();
  impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->epollFd >= 0 && impl_->wakeFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = impl_->wakeFd;
    if (::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &ev) != 0) {
      ::close(impl_->wakeFd);
      impl_->wakeFd = -1;
    }
  }
  if (impl_->multi) {
    const TransportSettings& s = impl_->transport->settings_;
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(1, s.maxIdleConns)));
    // A burst waits for one of a few connections to its origin rather
    // than opening one for each exchange.
    if (maxConnsPerHost > 0) {
      curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxConnsPerHost));
    }
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  }
}

AsyncTransport::~AsyncTransport() {
  Stop();
  impl_->CloseAllOwn();
  for (CURL* e : impl_->spare) curl_easy_cleanup(e);
  impl_->spare.clear();
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  if (impl_->epollFd >= 0) ::close(impl_->epollFd);
}

void AsyncTransport::RoundTrip(Request req, util::Duration timeout, Completion done) {
  RoundTrip(std::move(req), timeout,
            [done = std::move(done)](std::expected<Response, util::Error> r, Request) { done(std::move(r)); });
}

void AsyncTransport::RoundTrip(Request req, util::Duration timeout, CompletionWithRequest done) {
  std::unique_ptr<Impl::Job> j;
  {
    util::MutexLock lock(impl_->mu);
    if (!impl_->spareJobs.empty()) {
      j = std::move(impl_->spareJobs.back());
      impl_->spareJobs.pop_back();
    }
  }
  if (!j) j = std::make_unique<Impl::Job>();
  if (req.method.empty()) {
    j->method = "GET";
  } else {
    j->method = req.method;
  }
  auto u = util::ParseURL(req.url);
  if (!u) return done(std::unexpected(u.error()), std::move(req));
  j->url = std::move(*u);
  const util::URL& url = j->url;
  if (!IsToken(j->method)) return done(std::unexpected(util::Errorf("invalid method %q", j->method)), std::move(req));
  if (!impl_->ok()) {
    return done(Impl::Failed(*j, util::MakeError("cannot create a connection handle")), std::move(req));
  }
  if (util::Error err = CheckRequest(req, url)) return done(Impl::Failed(*j, err), std::move(req));
  auto proxy = ProxyText(impl_->transport->proxy_, url);
  if (!proxy) return done(Impl::Failed(*j, proxy.error()), std::move(req));
  j->proxy = std::move(*proxy);
  j->tls = url.scheme == "https";
  // Plain HTTP straight to an address goes on a connection of the
  // transport's own; the rest (TLS, proxies, names to look up, a body sink
  // or trace hook, credentials or dot segments in the URL, a body of the
  // caller's own encoding) through libcurl.
  j->own = url.scheme == "http" && j->proxy.empty() && !req.bodySink && !req.trace && url.opaque.empty() &&
           !url.hasUserinfo && url.path.find("/.") == std::string::npos &&
           std::none_of(req.headers.begin(), req.headers.end(),
                        [](const auto& kv) { return util::AsciiEqualFold(kv.first, "transfer-encoding"); }) &&
           AddressOf(url, j->addr, j->addrLen);
  if (j->own) {
    j->host = url.host;
    j->originKey = url.host;
    for (char& c : j->originKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.path.empty()) {
      j->target = "/";
    } else {
      j->target = url.path;
    }
    if (!url.rawQuery.empty() || url.forceQuery) j->target.append("?").append(url.rawQuery);
  }
  j->timeout = timeout;
  j->req = std::move(req);
  j->done = std::move(done);
  bool refused = false;
  bool wake = false;
  util::Error startErr;
  {
    util::MutexLock lock(impl_->mu);
    if (impl_->stopping) {
      refused = true;
    } else {
      if (!impl_->started) {
        auto t = util::TryStartThread(impl_->threadName, [impl = impl_.get()] { impl->Run(); });
        if (t) {
          impl_->thread = std::move(*t);
          impl_->started = true;
        } else {
          // Answered now; the next request tries to start the thread again.
          refused = true;
          startErr = t.error();
        }
      }
      if (!refused) {
        impl_->inFlight.fetch_add(1, std::memory_order_relaxed);
        impl_->queue.push_back(std::move(j));
        wake = impl_->waiting;
        impl_->waiting = false;
      }
    }
  }
  if (refused) {
    CompletionWithRequest d = std::move(j->done);
    return d(Impl::Failed(*j, startErr ? startErr : Impl::StoppedError()), std::move(j->req));
  }
  if (wake) impl_->Wake();
}

void AsyncTransport::Stop() {
  {
    util::MutexLock lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  if (impl_->wakeFd >= 0) impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

size_t AsyncTransport::InFlight() const { return impl_->inFlight.load(std::memory_order_relaxed); }

// ---- Factory ------------------------------------------------------------------

std::shared_ptr<Transport> CreateHTTPTransport(const config::Config& cfg) {
  TransportSettings s;
  s.skip_ssl_validation = cfg.GetBool("skip_ssl_validation");
  s.force_tls_12 = cfg.GetBool("force_tls_12");
  if (s.skip_ssl_validation) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::Warn(
          "skip_ssl_validation is set: the certificates of HTTPS servers are not verified on outgoing connections");
    }
  }
  ProxyFunc proxy;
  if (auto p = config::GetProxies()) proxy = GetProxyTransportFunc(p, cfg);
  return std::make_shared<Transport>(s, std::move(proxy));
}

std::shared_ptr<Transport> CreateHTTPTransport() { return CreateHTTPTransport(config::Global()); }

// ---- Reset client ---------------------------------------------------------------

std::unique_ptr<ResetClient> NewResetClient(util::Duration reset_interval, ResetClient::Factory factory,
                                            util::Clock& clock) {
  std::unique_ptr<ResetClient> c(new ResetClient());
  c->httpClientFactory_ = std::move(factory);
  c->resetInterval_ = reset_interval;
  c->clock_ = &clock;
  c->httpClient_ = c->httpClientFactory_();
  c->lastReset_ = clock.Now();
  return c;
}

void ResetClient::checkReset() {
  if (resetInterval_ == util::Duration::zero()) return;
  std::unique_lock lock(mu_);
  if (clock_->Now() - lastReset_ < resetInterval_) return;
  log::Debug("Resetting HTTP client's connections");
  lastReset_ = clock_->Now();
  if (httpClient_) httpClient_->CloseIdleConnections();
  httpClient_ = httpClientFactory_();
}

std::shared_ptr<Client> ResetClient::Current() const {
  std::shared_lock lock(mu_);
  return httpClient_;
}

std::expected<Response, util::Error> ResetClient::Do(const Request& req) {
  checkReset();
  auto client = Current();
  if (!client) return std::unexpected(util::MakeError("no HTTP client"));
  return client->Do(req);
}

// ---- One-shot GET ---------------------------------------------------------------

std::expected<std::string, util::Error> Get(const util::Context& ctx, std::string_view url,
                                            const std::map<std::string, std::string>& headers,
                                            util::Duration timeout) {
  Client client(CreateHTTPTransport(), timeout);
  Request req;
  req.url = std::string(url);
  req.ctx = ctx;
  for (const auto& [k, v] : headers) req.headers.emplace_back(CanonicalHeaderKey(k), v);
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(util::Errorf("status code %d trying to GET %s", resp->status, url));
  return std::move(resp->body);
}

}  // namespace kelvane::http
