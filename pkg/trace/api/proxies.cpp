#include "pkg/trace/api/proxies.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <tuple>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/config/endpoints.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/ascii.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::api {
namespace {

constexpr auto kProxyTimeout = std::chrono::seconds(30);
// Connections open at once to one intake: a burst of requests beyond them
// waits for one rather than opening a connection each.
constexpr size_t kMaxIntakeConns = 32;

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Site(const ::kelvane::config::Config& store) {
  std::string site = store.GetString("site");
  return site.empty() ? std::string(::kelvane::config::kDefaultSite) : site;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, util::Error> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return std::unexpected(util::Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const bool keep = Unreserved(c) ||
                      (!query && (c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                                  c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '='));
    if (keep) {
      out.push_back(c);
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

bool HopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  static constexpr std::string_view kHop[] = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (auto h : kHop) {
    if (util::AsciiEqualFold(name, h)) return true;
  }
  return std::any_of(connectionTokens.begin(), connectionTokens.end(),
                     [&](const std::string& t) { return util::AsciiEqualFold(name, t); });
}

std::vector<std::string> ConnectionTokens(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (!util::AsciiEqualFold(k, "connection")) continue;
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string t = util::AsciiLower(Trim(std::string_view(v).substr(start, comma - start)));
      if (!t.empty()) out.push_back(std::move(t));
      start = comma + 1;
    }
  }
  return out;
}

void SetHeader(http::Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const auto& kv) { return util::AsciiEqualFold(kv.first, name); });
  h.emplace_back(std::string(name), std::move(value));
}

std::string JSONString(std::string_view s) {
  std::string out;
  util::JsonWriter w(out, util::JsonWriterOptions{.escapeHTML = true});
  w.String(std::string(s));
  return out + "\n";
}

ProxyReply JSONReply(int status, std::string body) {
  return ProxyReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

ProxyReply PlainReply(int status, std::string text) {
  return ProxyReply{status,
                    {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                    std::move(text) + "\n"};
}

// The name of an error's kind for an "error:" tag.
std::string ErrorKind(const util::Error& err) {
  if (util::Is(err, util::ErrDeadlineExceeded())) return "DeadlineExceeded";
  if (util::Is(err, util::ErrCanceled())) return "Canceled";
  return "TransportError";
}

}  // namespace

std::expected<std::string, util::Error> JoinBelow(std::string_view base, std::string_view path) {
  auto decoded = Unescape(path, false);
  if (!decoded) return std::unexpected(decoded.error());
  std::vector<std::string> segs;
  size_t start = 0;
  const std::string& p = *decoded;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string seg = p.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segs.empty()) return std::unexpected(util::Errorf("path %q leaves the intake's path", std::string(path)));
      segs.pop_back();
      continue;
    }
    segs.push_back(std::move(seg));
  }
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  for (const auto& s : segs) out += "/" + Escape(s, false);
  const bool trailing = !p.empty() && (p.ends_with('/') || p.ends_with("/.") || p.ends_with("/.."));
  if (trailing || out.empty()) out += "/";
  return out;
}

std::string DebuggerQuery(std::string_view rawQuery, std::string tags) {
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  while (start < rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view kv = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (kv.empty()) continue;
    const size_t eq = kv.find('=');
    auto k = Unescape(kv.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1), true);
    if (!k || !v) continue;
    params[*k].push_back(*v);
  }
  if (auto it = params.find("zrtags"); it != params.end() && !it->second.empty() && !it->second[0].empty()) {
    tags += "," + it->second[0];
  }
  params["zrtags"] = {std::move(tags)};
  std::string out;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!out.empty()) out += "&";
      out += Escape(k, true) + "=" + Escape(v, true);
    }
  }
  return out;
}

IntakeProxies::IntakeProxies(const config::AgentConfig& cfg, const ::kelvane::config::Config& store,
                             ContainerTagsFunc tags, std::shared_ptr<http::Transport> transport)
    : store_(store),
      transport_(std::move(transport)),
      containerTags_(std::move(tags)),
      via_("spanhub " + info::Version()),
      profilingLog_(5, std::chrono::seconds(10)),
      debuggerLog_(5, std::chrono::seconds(10)),
      appsecLog_(5, std::chrono::seconds(10)) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
  fixedTags_ = util::Sprintf("host:%s,default_env:%s,agent_version:%s", cfg.Hostname, cfg.DefaultEnv, info::Version());
  if (cfg.FargateOrchestrator != "Unknown")
    fixedTags_ += ",orchestrator:fargate_" + util::AsciiLower(cfg.FargateOrchestrator);
  const std::string site = Site(store);
  const std::string mainKey = cfg.APIKey();

  // Profiling: the main intake, then the additional ones.
  std::string mainURL = store.GetString("apm_config.profiling_zr_url");
  if (!mainURL.empty()) {
    if (mainURL.ends_with("v1/input")) {
      log::Warnf(
          "The configured url %s for apm_config.profiling_zr_url is deprecated. The updated endpoint path is "
          "/api/v2/profile.",
          mainURL);
    }
  } else {
    mainURL = "https://profile-intake." + site + "/api/v2/profile";
  }
  if (auto u = util::ParseURL(mainURL)) {
    profilingTargets_.push_back({*u, mainKey});
    if (store.IsSet("apm_config.profiling_additional_endpoints")) {
      for (const auto& [url, keys] : store.GetStringMapStringSlice("apm_config.profiling_additional_endpoints")) {
        auto au = util::ParseURL(url);
        if (!au) {
          (void)log::Errorf("Error parsing additional profiling intake URL %s: %v", url, au.error());
          continue;
        }
        for (const auto& k : keys) profilingTargets_.push_back({*au, Trim(k)});
      }
    }
  } else {
    profilingErr_ = util::Errorf("error parsing main profiling intake URL %s: %v", mainURL, u.error());
  }

  // Debugger.
  std::string dURL = store.GetString("apm_config.debugger_zr_url");
  if (dURL.empty()) dURL = "https://debugger-intake." + site + "/v1/input";
  if (auto u = util::ParseURL(dURL)) {
    debuggerURL_ = *u;
  } else {
    (void)log::Criticalf("Error parsing debugger intake URL %q: %v", dURL, u.error());
    debuggerErr_ = util::Errorf("error parsing debugger intake URL %q: %v", dURL, u.error());
  }
  std::string dKey = store.GetString("apm_config.debugger_api_key");
  debuggerKey_ = Trim(dKey.empty() ? mainKey : dKey);

  // Security events.
  std::string aURL = store.GetString("appsec_config.appsec_zr_url");
  if (aURL.empty()) aURL = "https://appsec-intake." + site;
  auto au = util::ParseURL(aURL);
  if (!au) {
    const util::Error err = util::Errorf(
        "config: %w", util::Errorf("error while parsing the appsec intake API URL %s: %w", aURL, au.error()));
    appsecDisabledReason_ = util::Sprintf("appsec agent disabled due to a configuration error: %v", err);
    (void)log::Errorf("Could not instantiate VizSec: %v", util::Errorf("configuration: %w", err));
  } else {
    appsecURL_ = *au;
    appsecMaxPayload_ = store.GetInt64("appsec_config.max_payload_size");
    if (appsecMaxPayload_ < 1) appsecMaxPayload_ = 5242880;
    appsecEnabled_ = store.GetBool("appsec_config.enabled");
    appsecKey_ = store.GetString("api_key");
    if (!appsecEnabled_) {
      log::Infof("VizSec proxy disabled by configuration");
      appsecDisabledReason_ = "appsec agent disabled by configuration";
    }
  }
}

IntakeProxies::~IntakeProxies() { Stop(); }

void IntakeProxies::Stop() {
  cancel_();
  // Stopped before its first exchange: a transport that refuses them all,
  // made without reading the configuration (which may be gone by now).
  std::call_once(transportOnce_, [this] {
    async_ = std::make_unique<http::AsyncTransport>(
        std::make_shared<http::Transport>(http::TransportSettings{}, http::ProxyFunc{}), "spanhub-proxy");
  });
  async_->Stop();
}

http::AsyncTransport& IntakeProxies::Transport() const {
  std::call_once(transportOnce_, [this] {
    if (!transport_) transport_ = http::CreateHTTPTransport(store_);
    async_ = std::make_unique<http::AsyncTransport>(transport_, "spanhub-proxy", kMaxIntakeConns);
  });
  return *async_;
}

http::Request IntakeProxies::Outgoing(const ProxyRequest& req, const util::URL& to, bool keepHost,
                                      std::string body) const {
  http::Request out;
  out.method = req.method;
  out.url = to.String();
  out.body = std::move(body);
  out.ctx = ctx_;
  const auto tokens = ConnectionTokens(req.headers);
  std::string forwarded;
  out.headers.reserve(req.headers.size() + 6);
  for (const auto& [k, v] : req.headers) {
    if (HopByHop(k, tokens) || util::AsciiEqualFold(k, "content-length") || util::AsciiEqualFold(k, "expect")) continue;
    if (util::AsciiEqualFold(k, "host")) {
      if (keepHost) out.headers.emplace_back("Host", v);
      continue;
    }
    if (util::AsciiEqualFold(k, "x-forwarded-for")) {
      forwarded = forwarded.empty() ? v : forwarded + ", " + v;
      continue;
    }
    out.headers.emplace_back(k, v);
  }
  if (!req.remoteAddr.empty()) {
    forwarded = forwarded.empty() ? req.remoteAddr : forwarded + ", " + req.remoteAddr;
  }
  if (!forwarded.empty()) out.headers.emplace_back("X-Forwarded-For", forwarded);
  if (!keepHost) out.headers.emplace_back("Host", to.host);
  return out;
}

ProxyReply IntakeProxies::FromIntake(http::Response resp, std::string requestBody) {
  ProxyReply r;
  r.status = resp.status;
  r.requestBody = std::move(requestBody);
  const auto tokens = ConnectionTokens(resp.headers);
  for (auto& [k, v] : resp.headers) {
    if (HopByHop(k, tokens) || util::AsciiEqualFold(k, "content-length")) continue;
    r.headers.emplace_back(std::move(k), std::move(v));
  }
  r.body = std::move(resp.body);
  return r;
}

namespace {

// Waits for the answer of an asynchronous call.
template <class Start>
ProxyReply Wait(Start start) {
  std::promise<ProxyReply> answer;
  auto got = answer.get_future();
  start([&answer](ProxyReply r) { answer.set_value(std::move(r)); });
  return got.get();
}

}  // namespace

ProxyReply IntakeProxies::Profiling(ProxyRequest req) {
  return Wait([&](ReplyFunc done) { Profiling(std::move(req), std::move(done)); });
}
ProxyReply IntakeProxies::Debugger(ProxyRequest req) {
  return Wait([&](ReplyFunc done) { Debugger(std::move(req), std::move(done)); });
}
ProxyReply IntakeProxies::AppSec(ProxyRequest req) {
  return Wait([&](ReplyFunc done) { AppSec(std::move(req), std::move(done)); });
}

// A profile on its way through the intakes, one after the other.
struct IntakeProxies::ProfilingRun {
  ProxyRequest in;
  ReplyFunc done;
  size_t next = 0;
  ProxyReply main;
};

void IntakeProxies::Profiling(ProxyRequest in, ReplyFunc done) {
  if (profilingErr_) return done(PlainReply(500, util::Sprintf("Profile forwarder is OFF: %v", profilingErr_)));
  // The director.
  SetHeader(in.headers, "Via", via_);
  if (containerTags_) {
    const std::string id = http::HeaderValue(in.headers, "Zephrel-Container-ID").value_or("");
    if (std::string ctags = id.empty() ? std::string() : containerTags_(id); !ctags.empty()) {
      SetHeader(in.headers, "X-Kelvane-Container-Tags", std::move(ctags));
    }
  }
  SetHeader(in.headers, "X-Kelvane-Additional-Tags", fixedTags_);
  metrics::Count("zephrel.spanhub.profile", 1, {}, 1);
  auto run = std::make_shared<ProfilingRun>();
  run->in = std::move(in);
  run->done = std::move(done);
  NextProfiling(std::move(run));
}

void IntakeProxies::NextProfiling(std::shared_ptr<ProfilingRun> run) {
  // The transport: each intake in turn, the main one's answer kept.
  const size_t i = run->next++;
  if (i >= profilingTargets_.size()) {
    if (run->main.status == 202) run->main.status = 200;
    run->main.requestBody = std::move(run->in.body);
    run->main.spent.push_back(std::move(run->in.headers));
    ReplyFunc done = std::move(run->done);
    return done(std::move(run->main));
  }
  const Target& t = profilingTargets_[i];
  // The last intake takes the body itself; the others a copy.
  const bool last = i + 1 == profilingTargets_.size();
  http::Request out = Outgoing(run->in, t.url, false, last ? std::move(run->in.body) : run->in.body);
  SetHeader(out.headers, "kel-api-key", t.key);
  Transport().RoundTrip(std::move(out), kProxyTimeout, [this, run, i, last](std::expected<http::Response, util::Error> resp,
                                                                           http::Request sent) {
    if (last) run->in.body = std::move(sent.body);
    if (i == 0) {
      if (resp) {
        run->main = FromIntake(std::move(*resp), {});
      } else {
        profilingLog_.Write(util::Sprintf("profiling.Proxy: http: proxy error: %v", resp.error()));
        run->main = ProxyReply{502, {}, ""};
      }
    } else if (!resp) {
      (void)log::Errorf("%v", resp.error());
    }
    run->main.spent.push_back(std::move(sent.headers));
    NextProfiling(run);
  });
}

void IntakeProxies::Debugger(ProxyRequest req, ReplyFunc done) {
  if (debuggerErr_) return done(PlainReply(500, util::Sprintf("Debugger Proxy is OFF: %v", debuggerErr_)));
  std::string tags = fixedTags_;
  if (containerTags_) {
    const std::string id = http::HeaderValue(req.headers, "Zephrel-Container-ID").value_or("");
    if (std::string ctags = id.empty() ? std::string() : containerTags_(id); !ctags.empty()) tags += "," + ctags;
  }
  util::URL to = debuggerURL_;
  to.rawQuery = DebuggerQuery(req.rawQuery, std::move(tags));
  to.forceQuery = false;
  http::Request out = Outgoing(req, to, false, std::move(req.body));
  SetHeader(out.headers, "kel-api-key", debuggerKey_);
  const auto start = std::chrono::steady_clock::now();
  Transport().RoundTrip(
      std::move(out), kProxyTimeout,
      [this, start, done = std::move(done)](std::expected<http::Response, util::Error> resp, http::Request sent) {
        metrics::Count("zephrel.spanhub.debugger.proxy_request", 1, {}, 1);
        metrics::Timing("zephrel.spanhub.debugger.proxy_request_duration_ms",
                        std::chrono::steady_clock::now() - start, {}, 1);
        if (!resp) {
          metrics::Count("zephrel.spanhub.debugger.proxy_request_error", 1, {"error:" + ErrorKind(resp.error())}, 1);
          debuggerLog_.Write(util::Sprintf("debugger.Proxy: http: proxy error: %v", resp.error()));
          ProxyReply r{502, {}, "", std::move(sent.body)};
          r.spent.push_back(std::move(sent.headers));
          return done(std::move(r));
        }
        ProxyReply r = FromIntake(std::move(*resp), std::move(sent.body));
        r.spent.push_back(std::move(sent.headers));
        done(std::move(r));
      });
}

void IntakeProxies::AppSec(ProxyRequest req, ReplyFunc done) {
  if (!appsecEnabled_) return done(JSONReply(405, JSONString(appsecDisabledReason_)));
  // The safe form of the path: decoded and resolved before it is joined,
  // so that nothing reaches another path of the intake with the key.
  auto path = JoinBelow(appsecURL_.path, req.path);
  if (!path) {
    appsecLog_.Write(util::Sprintf("Appsec backend proxy: %v", path.error()));
    return done(JSONReply(400, JSONString(path.error().message())));
  }
  util::URL to = appsecURL_;
  to.path = *path;
  if (!appsecURL_.rawQuery.empty() && !req.rawQuery.empty()) {
    to.rawQuery = appsecURL_.rawQuery + "&" + req.rawQuery;
  } else {
    to.rawQuery = appsecURL_.rawQuery.empty() ? req.rawQuery : appsecURL_.rawQuery;
  }
  std::vector<std::string> tags{"path:" + to.path};
  const std::string contentType = http::HeaderValue(req.headers, "Content-Type").value_or("");
  if (!contentType.empty()) tags.push_back("content_type:" + contentType);
  const auto start = std::chrono::steady_clock::now();
  auto finish = [this, start](const std::vector<std::string>& tags, const util::Error& err, std::string_view kind) {
    metrics::Count("zephrel.spanhub.appsec.request", 1, tags, 1);
    metrics::Timing("zephrel.spanhub.appsec.request_duration_ms", std::chrono::steady_clock::now() - start, tags, 1);
    if (!err) return;
    auto etags = tags;
    etags.push_back("error:" + std::string(kind));
    metrics::Count("zephrel.spanhub.appsec.request_error", 1, etags, 1);
    appsecLog_.Write(util::Sprintf("Appsec backend proxy: http: proxy error: %v", err));
  };
  if (appsecMaxPayload_ > 0 && static_cast<int64_t>(req.body.size()) > appsecMaxPayload_) {
    const util::Error err("read limit reached");
    finish(tags, err, "ErrLimitedReaderLimitReached");
    return done(JSONReply(500, JSONString(err.message())));
  }
  http::Request out = Outgoing(req, to, true, std::move(req.body));
  SetHeader(out.headers, "Via", via_);
  SetHeader(out.headers, "Zr-Api-Key", appsecKey_);
  Transport().RoundTrip(std::move(out), kProxyTimeout,
                        [finish, tags = std::move(tags), done = std::move(done)](
                            std::expected<http::Response, util::Error> resp, http::Request sent) {
                          if (!resp) {
                            finish(tags, resp.error(), ErrorKind(resp.error()));
                            ProxyReply r = JSONReply(500, JSONString(resp.error().message()));
                            r.requestBody = std::move(sent.body);
                            r.spent.push_back(std::move(sent.headers));
                            return done(std::move(r));
                          }
                          finish(tags, {}, "");
                          ProxyReply r = FromIntake(std::move(*resp), std::move(sent.body));
                          r.spent.push_back(std::move(sent.headers));
                          done(std::move(r));
                        });
}

}  // namespace kelvane::trace::api
