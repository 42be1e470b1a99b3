#include "pkg/taskwatch/util/poster.h"

#include "pkg/config/keys.h"

#include "pkg/util/ascii.h"
#include "pkg/util/context.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::taskwatch::util {
namespace {

namespace ku = kelvane::util;

constexpr int kMaxRedirects = 10;

std::string DefaultPort(const ku::URL& u) {
  if (!u.Port().empty()) return u.Port();
  return u.scheme == "https" ? "443" : "80";
}

bool SameServer(const ku::URL& a, const ku::URL& b) {
  return a.scheme == b.scheme && ku::AsciiLower(a.Hostname()) == ku::AsciiLower(b.Hostname()) &&
         DefaultPort(a) == DefaultPort(b);
}

// The target of a redirect, resolved against the request's URL.
std::expected<ku::URL, ku::Error> Resolve(const ku::URL& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return ku::ParseURL(location);
  ku::URL u = base;
  u.rawQuery.clear();
  u.forceQuery = false;
  u.fragment.clear();
  u.hasFragment = false;
  std::string rest = location;
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.starts_with("/")) {
    u.path = rest;
  } else {
    const size_t slash = u.path.rfind('/');
    u.path = (slash == std::string::npos ? "/" : u.path.substr(0, slash + 1)) + rest;
  }
  return u;
}

bool IsTimeout(const ku::Error& err) {
  return ku::Is(err, ku::ErrDeadlineExceeded()) || err.message().find("use of closed network connection") != std::string::npos ||
         err.message().find("timed out") != std::string::npos || err.message().find("Timeout") != std::string::npos;
}

}  // namespace

std::shared_ptr<http::Transport> MakeTransport(const config::AgentConfig& cfg) {
  // taskwatch's own transport, where no "kelvane.yaml" gives the agent
  // module's: 5 idle connections for 90 s, 10 s to connect and between
  // keep-alive probes, 5 s for the TLS handshake and for the answer's
  // head, 1 s for "100-continue".
  http::TransportSettings settings;
  settings.maxIdleConns = 5;
  settings.maxIdleConnsPerHost = 5;
  settings.idleConnTimeout = std::chrono::seconds(90);
  settings.connectTimeout = std::chrono::seconds(10);
  settings.keepAlive = std::chrono::seconds(10);
  settings.tlsHandshakeTimeout = std::chrono::seconds(5);
  settings.responseHeaderTimeout = std::chrono::seconds(5);
  settings.expectContinueTimeout = std::chrono::seconds(1);
  settings.skip_ssl_validation = cfg.SkipSSLValidation;
  http::ProxyFunc proxy;
  if (!cfg.proxy.url.empty()) {
    auto u = ku::ParseURL(cfg.proxy.url);
    if (u) {
      proxy = [p = *u](const ku::URL&) -> std::expected<std::optional<ku::URL>, ku::Error> { return p; };
    }
  }
  if (cfg.UseAgentTransport) {
    // The agent module's transport: the proxies of "kelvane.yaml" unless the
    // INI file or the environment chose one.
    auto agent = http::CreateHTTPTransport(::kelvane::config::Global());
    if (!proxy) return agent;
    settings = agent->Settings();
  }
  return std::make_shared<http::Transport>(settings, proxy);
}

std::string StatusLine(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {200, "OK"},          {201, "Created"},           {202, "Accepted"},          {204, "No Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},       {303, "See Other"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},         {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {413, "Request Entity Too Large"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : reasons) {
    if (code == status) return std::to_string(status) + " " + text;
  }
  return std::to_string(status) + " status code " + std::to_string(status);
}

APIResult AccessAPIWithEncoding(http::Client& client, const config::AgentConfig& cfg, const config::APIEndpoint& ep,
                                std::string_view method, std::string_view path, const std::string& body,
                                std::string_view encoding, const ku::Context& ctx) {
  const std::string url = ep.Endpoint.String() + std::string(path);
  const std::string shown = config::MaskURL(url);
  auto parsed = ku::ParseURL(url);
  if (!parsed) {
    return {std::nullopt, ku::Errorf("could not create %s request to %s: %s", method, shown, parsed.error())};
  }
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = body;
  req.ctx = ctx;
  req.headers = {{"Content-Encoding", std::string(encoding)},
                 {"Kel-Api-Key", ep.APIKey},
                 {"Kel-Hostname", cfg.HostName},
                 {"Kel-Taskwatchversion", std::string(kTaskwatchVersion)}};
  ku::URL current = *parsed;
  for (int redirects = 0;; redirects++) {
    auto resp = client.Do(req);
    if (!resp) {
      if (IsTimeout(resp.error())) return {std::nullopt, ku::Errorf("Timeout detected on %s, %s", shown, resp.error())};
      return {std::nullopt, ku::Errorf("Error submitting payload to %s: %s", shown, resp.error())};
    }
    const int st = resp->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    auto location = http::HeaderValue(resp->headers, "Location");
    if (redirect && location && redirects < kMaxRedirects) {
      auto next = Resolve(current, *location);
      // The API key goes only where the request was meant to go.
      if (next && SameServer(*parsed, *next)) {
        current = *next;
        req.url = current.String();
        if (st != 307 && st != 308) {
          if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
          req.body.clear();
        }
        continue;
      }
      (void)log::Warnf("Not following the redirect of %s to %s: another server", shown,
                       config::MaskURL(next ? next->String() : *location));
    }
    if (st >= 200 && st <= 300) return {std::move(*resp), {}};
    ku::Error err = ku::Errorf("unexpected response from %s. Status: %s, Body: %v", shown, StatusLine(st), resp->body);
    return {std::move(*resp), err};
  }
}

Poster::Poster(const config::AgentConfig& cfg, std::shared_ptr<http::Transport> transport, ku::Duration timeout)
    : cfg_(cfg), client_(std::move(transport), timeout) {
  workers_.resize(cfg.APIEndpoints.size());
  for (size_t i = 0; i < workers_.size(); i++) {
    workers_[i].jobs = std::make_unique<ku::Chan<Job>>(1);
    workers_[i].thread = ku::StartThread("post-worker", [this, i, jobs = workers_[i].jobs.get()] {
      while (auto job = jobs->Recv()) {
        APIResult r = AccessAPIWithEncoding(client_, cfg_, cfg_.APIEndpoints[i], "POST", job->path, *job->body, "x-zip", ctx_);
        job->done->Send({i, std::move(r.err)});
      }
    });
  }
}

Poster::~Poster() { Stop(); }

void Poster::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w.jobs->Close();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::vector<ku::Error> Poster::PostMessage(std::string_view path, const EncodedMessage& msg) {
  std::vector<ku::Error> errs(workers_.size());
  if (workers_.empty() || stopped_) return errs;
  auto body = std::make_shared<const std::string>(msg.Body());
  auto done = std::make_shared<ku::Chan<std::pair<size_t, ku::Error>>>(workers_.size());
  size_t sent = 0;
  for (auto& w : workers_) {
    if (w.jobs->Send(Job{body, std::string(path), done})) sent++;
  }
  for (size_t i = 0; i < sent; i++) {
    auto r = done->Recv();
    if (!r) break;
    if (r->second) (void)log::Error(r->second.message());
    errs[r->first] = std::move(r->second);
  }
  return errs;
}

}  // namespace kelvane::taskwatch::util
