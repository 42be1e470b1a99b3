#include "pkg/httpclient/httpclient.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::httpclient {
namespace {

// Transport failures that no retry can mend.
bool PermanentFailure(const std::string& text) {
  if (text.find("unsupported protocol scheme") != std::string::npos) return true;
  if (text.find("SSL certificate problem") != std::string::npos ||
      text.find("certificate verify failed") != std::string::npos) {
    return true;
  }
  // "... stopped after 10 redirects"
  static constexpr std::string_view kRedirects = " redirects";
  if (text.size() > kRedirects.size() && text.ends_with(kRedirects)) {
    auto head = std::string_view(text).substr(0, text.size() - kRedirects.size());
    size_t digits = 0;
    while (digits < head.size() && std::isdigit(static_cast<unsigned char>(head[head.size() - 1 - digits]))) digits++;
    if (digits > 0 && head.substr(0, head.size() - digits).ends_with("stopped after ")) return true;
  }
  return false;
}

// A "Retry-After" holding a whole number of seconds.
std::optional<util::Duration> RetryAfter(const http::Response& resp) {
  auto v = http::HeaderValue(resp.headers, "Retry-After");
  if (!v || v->empty() || v->size() > 9) return std::nullopt;
  int64_t secs = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + (c - '0');
  }
  return std::chrono::seconds(secs);
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string StatusText(int code) {
  static const std::pair<int, const char*> kTexts[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return util::Sprintf("%d %s", code, text);
  }
  return std::to_string(code);
}

std::expected<std::string, util::Error> GzipContentEncoding::encode(std::string_view body) const {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(util::Errorf("gzip: invalid compression level: %d", level));
  }
  std::string out;
  out.resize(deflateBound(&zs, body.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(util::Errorf("gzip: compression failed (%d)", rc));
  out.resize(produced);
  return out;
}

retryableHTTPClient::retryableHTTPClient(ClientHost host, RetryPolicy policy)
    : host_(std::move(host)), policy_(std::move(policy)) {
  if (!host_.ContentEncoding) host_.ContentEncoding = std::make_shared<GzipContentEncoding>(9);
  http::TransportSettings settings;
  settings.skip_ssl_validation = host_.SkipSSLValidation;
  settings.connectTimeout = std::chrono::seconds(30);
  settings.keepAlive = std::chrono::seconds(30);
  settings.maxIdleConns = 100;
  settings.idleConnTimeout = std::chrono::seconds(90);
  settings.tlsHandshakeTimeout = std::chrono::seconds(10);
  settings.expectContinueTimeout = std::chrono::seconds(1);
  http::ProxyFunc proxy;
  if (host_.ProxyURL && !host_.NoProxy) {
    proxy = [p = *host_.ProxyURL](const util::URL&) -> std::expected<std::optional<util::URL>, util::Error> {
      return std::optional<util::URL>(p);
    };
  } else {
    // Direct, whatever the environment says.
    proxy = [](const util::URL&) -> std::expected<std::optional<util::URL>, util::Error> {
      return std::optional<util::URL>();
    };
  }
  transport_ = std::make_shared<http::Transport>(settings, std::move(proxy));
  if (!policy_.sleep) policy_.sleep = [](util::Duration d) { util::RealClock().Sleep(d); };
}

std::string retryableHTTPClient::mask(std::string_view text) const {
  const std::string& key = host_.APIKey;
  if (key.empty()) return std::string(text);
  std::string masked = key.size() > 5 ? std::string(key.size() - 5, '*') + key.substr(key.size() - 5)
                                      : std::string(key.size(), '*');
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto at = text.find(key, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    out += masked;
    i = at + key.size();
  }
  return out;
}

void retryableHTTPClient::logLine(const std::string& line) const {
  std::string clean = mask(line);
  if (policy_.logLine) {
    policy_.logLine(clean);
    return;
  }
  std::fprintf(stderr, "%s %s\n", LocalStamp().c_str(), clean.c_str());
}

std::expected<retryableHTTPClient::BuiltRequest, util::Error> retryableHTTPClient::makeRequest(
    const std::string& method, const std::string& path, const std::string* body) const {
  BuiltRequest b;
  b.req.method = method;
  b.req.url = util::Sprintf("%s/%s%s", host_.Host, path, util::Sprintf("?api_key=%s", host_.APIKey));
  if (auto u = util::ParseURL(b.req.url); !u) {
    return std::unexpected(
        util::MakeError(mask(util::Sprintf("could not create request to %s/%s: %s", host_.Host, path, u.error()))));
  }
  if (body) {
    auto encoded = host_.ContentEncoding->encode(*body);
    if (encoded) {
      log::Debugf("Using %s compression for payload", host_.ContentEncoding->name());
      b.req.body = std::move(*encoded);
      b.req.headers.emplace_back("Content-Encoding", host_.ContentEncoding->name());
    } else {
      log::Warnf("http client was not able to send payload as %s, reverting to uncompressed payload: %s",
                 host_.ContentEncoding->name(), encoded.error());
      b.req.body = *body;
    }
  }
  b.req.headers.emplace_back("Kel-Api-Key", host_.APIKey);
  b.req.headers.emplace_back("Kel-Hostname", host_.Host);
  b.req.headers.emplace_back("Kel-Agent-Version", version::StampedVersionOrDefault(version::BuildVersion));
  b.req.headers.emplace_back("Content-Type", "application/json");
  return b;
}

HTTPResponse retryableHTTPClient::handleRequest(const std::string& method, const std::string& path,
                                                const std::string* body) {
  auto built = makeRequest(method, path, body);
  if (!built) return HTTPResponse{std::nullopt, {}, built.error()};
  HTTPResponse result;
  if (body) result.RequestPayload = *body;
  const http::Request& req = built->req;
  const std::string shownURL = mask(req.url);

  for (int attempt = 1;; attempt++) {
    logLine(util::Sprintf("[DEBUG] %s %s", method, shownURL));
    auto resp = transport_->RoundTrip(req, policy_.attemptTimeout);
    bool retry = false;
    std::string cause;
    if (!resp) {
      cause = resp.error().message();
      logLine(util::Sprintf("[ERR] %s %s request failed: %v", method, shownURL, cause));
      retry = !PermanentFailure(cause);
    } else if (resp->status == 429) {
      retry = true;
    } else if (resp->status == 0 || (resp->status >= 500 && resp->status != 501)) {
      retry = true;
      cause = util::Sprintf("unexpected HTTP status %s", StatusText(resp->status));
    } else {
      result.Response = std::move(*resp);
      return result;
    }

    const int retriesLeft = policy_.retryMax - (attempt - 1);
    if (!retry || retriesLeft <= 0) {
      transport_->CloseIdleConnections();
      std::string text = cause.empty()
                             ? util::Sprintf("%s %s giving up after %d attempt(s)", method, shownURL, attempt)
                             : util::Sprintf("%s %s giving up after %d attempt(s): %s", method, shownURL, attempt,
                                             cause);
      result.Err = util::MakeError(mask(text));
      return result;
    }

    // Exponential back-off from the minimum, capped at the maximum. A
    // server's Retry-After is honoured up to that same maximum, so that an
    // answer cannot hold the caller for an unbounded time.
    const int retry_index = attempt - 1;
    util::Duration wait = policy_.retryWaitMin;
    for (int i = 0; i < retry_index && wait < policy_.retryWaitMax; i++) wait *= 2;
    if (resp && (resp->status == 429 || resp->status == 503)) {
      if (auto after = RetryAfter(*resp)) wait = *after;
    }
    wait = std::min(wait, policy_.retryWaitMax);
    if (wait < util::Duration::zero()) wait = util::Duration::zero();

    std::string desc = method + " " + shownURL;
    if (resp) desc += util::Sprintf(" (status: %d)", resp->status);
    logLine(util::Sprintf("[DEBUG] %s: retrying in %s (%d left)", desc, util::FormatDuration(wait), retriesLeft));
    policy_.sleep(wait);
  }
}

std::shared_ptr<retryableHTTPClient> makeRetryableHTTPClientWith(const config::Config& cfg,
                                                                 std::string_view baseURLKey, RetryPolicy policy) {
  ClientHost host;
  if (auto h = cfg.GetString(baseURLKey); !h.empty()) host.Host = h;
  host.APIKey = cfg.GetString("api_key");
  host.ContentEncoding = std::make_shared<GzipContentEncoding>(9);
  if (cfg.IsSet("proxy.no_proxy")) {
    for (const auto& entry : cfg.GetStringSlice("proxy.no_proxy")) {
      if (entry == host.Host) host.NoProxy = true;
    }
  }
  if (auto p = cfg.GetString("proxy.https"); !p.empty()) {
    auto u = util::ParseURL(p);
    if (!u) {
      log::Errorf("Failed to parse proxy URL from proxy.https configuration: %s", u.error());
    } else {
      host.ProxyURL = *u;
    }
  }
  host.SkipSSLValidation = cfg.GetBool("skip_ssl_validation");
  if (host.ProxyURL && !host.NoProxy) log::Infof("configuring proxy through: %s", host.ProxyURL->String());
  policy.retryWaitMin = cfg.GetDuration("transactional_forwarder_retry_min");
  policy.retryWaitMax = cfg.GetDuration("transactional_forwarder_retry_max");
  policy.retryMax = 4;
  return std::make_shared<retryableHTTPClient>(std::move(host), std::move(policy));
}

std::shared_ptr<RetryableHTTPClient> makeRetryableHTTPClient(std::string_view baseURLKey) {
  return makeRetryableHTTPClientWith(config::Global(), baseURLKey);
}

}  // namespace kelvane::httpclient
