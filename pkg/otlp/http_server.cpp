/*
 * Puts the OTLP pipeline's handler behind the shared HTTP server and holds the helpers for request
 * bodies and media types. ServeHTTP builds a ServerImpl, binds it and returns it already serving,
 * or returns the error. Each request is turned into a plain HTTPRequest, passed to the handler,
 * and the answer is turned back into a Beast response. Requests that cannot be read go through
 * Refuse and do not reach the handler. Gunzip and MediaType keep no state and do not depend on the
 * server.
 */
#include "pkg/otlp/http_server.h"

#include <zlib.h>

#include <atomic>
#include <thread>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/http_server.h"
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
// At this many open connections further clients are refused and counted in refusedConnections.
constexpr size_t kMaxConnections = 256;

class ServerImpl final : public HTTPServer {
 public:
  // The callbacks capture `this`, so the object must stay at one address; ServeHTTP keeps it on
  // the heap. The counter pointers are copied and must outlive the server.
  ServerImpl(size_t maxBody, Handler h, HTTPCounters counters, std::string threadName, std::string name)
      : handler_(std::move(h)),
        counters_(counters),
        http_(
            {.threadName = std::move(threadName),
             .logName = std::move(name),
             .maxConnections = kMaxConnections,
             .requests = {.readTimeout = kIdle, .idleTimeout = kIdle, .maxBodyBytes = maxBody},
             .writeTimeout = kIdle,
             .onRefused = [c = counters.refusedConnections] { Count(c); },
             .onAcceptFailed = [c = counters.acceptFailures](const boost::system::error_code&) { Count(c); }},
            [this](asioutil::HttpRequest& req) { return Handle(req); },
            [this](const boost::system::error_code& ec) { return Refuse(ec); }) {}
  // Also runs after an explicit Stop(), so http_.Stop() can be called twice.
  ~ServerImpl() override { Stop(); }

  util::Error Start(const std::string& endpoint) {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return util::Errorf("listen tcp %s: missing port in address", endpoint);
    std::string host = endpoint.substr(0, colon);
    const std::string port = endpoint.substr(colon + 1);
    if (host.empty()) host = "0.0.0.0";
    boost::system::error_code ec;
    tcp::resolver resolver(http_.Context());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return util::Errorf("listen tcp %s: %s", endpoint, ec.message());
    // Only the first address is bound, even when the host resolves to several.
    tcp::endpoint ep = results.begin()->endpoint();
    ec = http_.Listen(ep);
    if (ec) return util::Errorf("listen tcp %s: %s", endpoint, ec.message());
    return http_.Start();
  }

  int Port() const override { return http_.Port(); }

  void Stop() override { http_.Stop(); }

 private:
  // There is no suspension point here, so the handler runs to its end on the server's single io
  // thread and other connections wait for it meanwhile.
  asio::awaitable<asioutil::HttpResponse> Handle(asioutil::HttpRequest& req) {
    HTTPRequest r;
    r.method = std::string(req.method_string());
    const auto target = req.target();
    r.path = std::string(target.data(), target.size());
    // "/v1/traces?x=1" becomes "/v1/traces"; without a '?' find returns npos and the path stays
    // whole.
    r.path = r.path.substr(0, r.path.find('?'));
    auto ct = req[bhttp::field::content_type];
    r.mediaType = MediaType(std::string_view(ct.data(), ct.size()));
    auto ce = req[bhttp::field::content_encoding];
    r.contentEncoding = std::string(ce.data(), ce.size());
    // Moved, since bodies can be large. Only the body of `req` is given up; its version is still
    // read below.
    r.body = std::move(req.body());
    co_return Out(handler_(r), req.version());
  }

  // The refusal of every server; a body over the bound is counted.
  std::optional<asioutil::HttpResponse> Refuse(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) Count(counters_.tooLarge);
    return asioutil::RefusalResponse(ec);
  }

  static void Count(std::atomic<uint64_t>* c) {
    // A null pointer is a counter left out. Relaxed order is enough for a tally that guards no
    // other data.
    if (c) c->fetch_add(1, std::memory_order_relaxed);
  }

  static asioutil::HttpResponse Out(HTTPAnswer a, unsigned version) {
    asioutil::HttpResponse out{static_cast<bhttp::status>(a.status), version};
    if (!a.contentType.empty()) out.set(bhttp::field::content_type, a.contentType);
    out.body() = std::move(a.body);
    return out;
  }

  // The handler and the counters are declared before http_, so they are built before it and
  // destroyed after it, and its callbacks do not outlive them.
  Handler handler_;
  HTTPCounters counters_;
  asioutil::HttpServer http_;
};

}  // namespace

Inflated Gunzip(std::string_view in, size_t limit) {
  Inflated out;
  // Zeroed, because zlib reads the allocator fields and takes null as its default.
  z_stream zs{};
  // The added 16 makes zlib accept the gzip wrapper only, not a zlib one.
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
    // Checked before appending, so the body does not grow past `limit` however far the input would
    // expand. Exactly `limit` bytes pass: 5000 are fine at 5000 and too large at 4999. It breaks
    // and does not return, so that inflateEnd still runs.
    if (out.body.size() + n > limit) {
      out.tooLarge = true;
      break;
    }
    out.body.append(buf, n);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // A gzip header has at least 10 bytes. Input that fails before that many are consumed is
  // reported as a bad header, a later failure as an unexpected end.
  const bool header = zs.total_in >= 10;
  inflateEnd(&zs);
  if (out.tooLarge) {
    out.body.clear();
    out.error = "too large";
  } else if (rc != Z_STREAM_END) {
    // A caller does not get partial output along with an error.
    out.body.clear();
    out.error = header ? "unexpected EOF" : "gzip: invalid header";
  }
  return out;
}

std::string MediaType(std::string_view ct) {
  // "Application/JSON ; charset=utf-8" is cut to "Application/JSON ", then trimmed and lower-cased
  // to "application/json".
  std::string_view t = ct.substr(0, ct.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7f have
  // when char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::unique_ptr<HTTPServer>, util::Error> ServeHTTP(const std::string& endpoint, size_t maxBody,
                                                                  std::string threadName, std::string name,
                                                                  HTTPServer::Handler h, HTTPCounters counters) {
  auto s = std::make_unique<ServerImpl>(maxBody, std::move(h), counters, std::move(threadName), std::move(name));
  // On an error `s` is destroyed here, so the destructor's Stop() also runs on a server that has
  // not started.
  if (util::Error err = s->Start(endpoint)) return std::unexpected(err);
  return s;
}

}  // namespace kelvane::otlp
