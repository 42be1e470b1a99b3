#include "pkg/util/fleetward/fleetward.h"

#include "pkg/util/nlohmann/json.h"

#include <cstdlib>

#include "pkg/api/security/security.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/base64.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::fleetward {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(2);

std::string Segment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string Upper(std::string s) {
  for (char& c : s) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::expected<integration::Data, util::Error> Section(const nlohmann::json& v) {
  if (!v.is_string()) return integration::Data();
  auto raw = util::Base64StdEncoding().Decode(v.get<std::string>());
  if (!raw) return std::unexpected(raw.error());
  return integration::Data(std::move(*raw));
}

template <class T>
std::expected<T, util::Error> DecodeObject(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(util::MakeError("invalid character in the JSON answer"));
  return T(j);
}

}  // namespace

std::expected<version::Version, util::Error> ParseVersion(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal the version"));
  version::Version v;
  for (auto& [k, val] : j.items()) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "major" && val.is_number_integer()) v.Major = val.get<int64_t>();
    if (key == "minor" && val.is_number_integer()) v.Minor = val.get<int64_t>();
    if (key == "patch" && val.is_number_integer()) v.Patch = val.get<int64_t>();
    if (key == "pre" && val.is_string()) v.Pre = val.get<std::string>();
    if (key == "meta" && val.is_string()) v.Meta = val.get<std::string>();
    if (key == "commit" && val.is_string()) v.Commit = val.get<std::string>();
  }
  return v;
}

std::expected<ConfigResponse, util::Error> ParseConfigResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal the config response"));
  ConfigResponse out;
  if (auto lc = j.find("last_change"); lc != j.end() && lc->is_number_integer()) out.LastChange = lc->get<int64_t>();
  auto cfgs = j.find("configs");
  if (cfgs == j.end() || !cfgs->is_array()) return out;
  for (const auto& c : *cfgs) {
    integration::Config cfg;
    auto str = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_boolean() && it->get<bool>();
    };
    cfg.Name = str("check_name");
    if (auto inst = c.find("instances"); inst != c.end() && inst->is_array()) {
      for (const auto& i : *inst) {
        auto d = Section(i);
        if (!d) return std::unexpected(d.error());
        cfg.Instances.push_back(std::move(*d));
      }
    }
    if (auto ic = c.find("init_config"); ic != c.end()) {
      auto d = Section(*ic);
      if (!d) return std::unexpected(d.error());
      cfg.InitConfig = std::move(*d);
    }
    if (auto mc = c.find("metric_config"); mc != c.end() && mc->is_string()) cfg.MetricConfig = *Section(*mc);
    if (auto lc = c.find("logs"); lc != c.end() && lc->is_string()) cfg.LogsConfig = *Section(*lc);
    if (auto ad = c.find("ad_identifiers"); ad != c.end() && ad->is_array()) {
      for (const auto& a : *ad) {
        if (a.is_string()) cfg.ADIdentifiers.push_back(a.get<std::string>());
      }
    }
    cfg.Provider = str("provider");
    cfg.ClusterCheck = flag("cluster_check");
    cfg.NodeName = str("node_name");
    cfg.Source = str("source");
    cfg.IgnoreAutodiscoveryTags = flag("ignore_autodiscovery_tags");
    cfg.MetricsExcluded = flag("metrics_excluded");
    cfg.LogsExcluded = flag("logs_excluded");
    out.Configs.push_back(std::move(cfg));
  }
  return out;
}

std::expected<std::string, util::Error> getFleetwardEndpoint() {
  const auto& cfg = config::Global();
  std::string u = cfg.GetString("fleetward.url");
  if (!u.empty()) {
    if (u.starts_with("http://")) return std::unexpected(util::Errorf("cannot get fleetward endpoint, not a https scheme: %s", u));
    if (u.find("://") == std::string::npos) {
      log::Tracef("Adding https scheme to %s: https://%s", u, u);
      u = "https://" + u;
    }
    auto parsed = util::ParseURL(u);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->scheme != "https") {
      return std::unexpected(util::Errorf("cannot get fleetward endpoint, not a https scheme: %s", parsed->scheme));
    }
    log::Debugf("Connecting to the configured URL for the Kelvane Fleetward: %s", parsed->String());
    return parsed->String();
  }
  std::string svc = cfg.GetString("fleetward.kubernetes_service_name");
  log::Debugf("Identified service for the Kelvane Fleetward: %s", svc);
  if (svc.empty()) {
    return std::unexpected(util::Errorf("cannot get a fleetward endpoint, both %s and %s are empty", "fleetward.url",
                                        "fleetward.kubernetes_service_name"));
  }
  std::string prefix = Upper(svc);
  std::string hostVar = prefix + "_SERVICE_HOST", portVar = prefix + "_SERVICE_PORT";
  std::string host = Env(hostVar);
  if (host.empty()) {
    return std::unexpected(
        util::Errorf("cannot get a fleetward endpoint for kubernetes service %s, env %s is empty", prefix, hostVar));
  }
  std::string port = Env(portVar);
  if (port.empty()) {
    return std::unexpected(
        util::Errorf("cannot get a fleetward endpoint for kubernetes service %s, env %s is empty", prefix, portVar));
  }
  auto parsed = util::ParseURL(util::Sprintf("https://%s:%s", host, port));
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->String();
}

util::Error FleetwardClient::init() {
  if (ready_) return {};
  auto ep = getFleetwardEndpoint();
  if (!ep) return ep.error();
  endpoint_ = *ep;
  auto token = api::security::GetFleetwardAuthToken(config::Global());
  if (!token) return token.error();
  headers_ = {{"Authorization", util::Sprintf("Bearer %s", *token)},
              {"X-Real-Ip", config::Global().GetString("clc_runner_host")}};
  // Fleetward serves a certificate it made itself: the peer's certificate
  // is accepted as it comes.
  http::TransportSettings ts;
  ts.skip_ssl_validation = true;
  client_ = std::make_shared<http::Client>(std::make_shared<http::Transport>(ts, http::ProxyFunc{}), kRequestTimeout);
  auto v = GetVersion();
  if (v) version_ = *v;
  if (!v) return v.error();
  log::Infof("Successfully connected to the Kelvane Fleetward %s", version_.String());
  {
    util::MutexLock lock(m_);
    serviceURL_ = endpoint_;
    leaderURL_.clear();
  }
  ready_ = true;
  return {};
}

std::string FleetwardClient::LeaderURL() const {
  util::MutexLock lock(m_);
  return leaderURL_;
}

std::expected<std::string, util::Error> FleetwardClient::plainGet(const std::string& url) {
  http::Request req{.method = "GET", .url = url, .headers = headers_};
  auto resp = client_->Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(util::Errorf("unexpected status code from fleetward: %d", resp->status));
  return std::move(resp->body);
}

std::expected<version::Version, util::Error> FleetwardClient::GetVersion() {
  auto body = plainGet(util::Sprintf("%s/%s", endpoint_, "version"));
  if (!body) return std::unexpected(body.error());
  return ParseVersion(*body);
}

namespace {
std::expected<std::map<std::string, std::string>, util::Error> StringMap(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal into a map of strings"));
  std::map<std::string, std::string> out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}
}  // namespace

std::expected<std::map<std::string, std::string>, util::Error> FleetwardClient::GetNodeLabels(
    const std::string& nodeName) {
  auto body = plainGet(util::Sprintf("%s/%s/%s", endpoint_, "api/v1/tags/node", Segment(nodeName)));
  if (!body) return std::unexpected(body.error());
  return StringMap(*body);
}

std::expected<std::map<std::string, std::string>, util::Error> FleetwardClient::GetNamespaceLabels(
    const std::string& ns) {
  auto body = plainGet(util::Sprintf("%s/%s/%s", endpoint_, "api/v1/tags/namespace", Segment(ns)));
  if (!body) return std::unexpected(body.error());
  return StringMap(*body);
}

std::expected<std::map<std::string, std::vector<std::string>>, util::Error> FleetwardClient::GetCFAppsMetadataForNode(
    const std::string& nodeName) {
  auto body = plainGet(util::Sprintf("%s/%s/%s", endpoint_, "api/v1/tags/cf/apps", Segment(nodeName)));
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal the apps metadata"));
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, v] : j.items()) {
    auto& list = out[k];
    if (v.is_array()) {
      for (auto& s : v) {
        if (s.is_string()) list.push_back(s.get<std::string>());
      }
    }
  }
  return out;
}

std::expected<v1::NamespacesPodsStringsSet, util::Error> FleetwardClient::GetPodsMetadataForNode(
    const std::string& nodeName) {
  if (!ready_) return std::unexpected(util::MakeError("fleetward's client is not properly initialized"));
  auto body = plainGet(util::Sprintf("%s/%s/%s", endpoint_, "api/v1/tags/pod", Segment(nodeName)));
  if (!body) return std::unexpected(body.error());
  auto r = v1::ParseMetadataResponse(*body);
  if (!r) return std::unexpected(r.error());
  auto it = r->Nodes.find(nodeName);
  if (it == r->Nodes.end() || !it->second) {
    return std::unexpected(util::Errorf("fleetward didn't return pods metadata for node: %s", nodeName));
  }
  return it->second->Services;
}

std::expected<std::vector<std::string>, util::Error> FleetwardClient::GetKubernetesMetadataNames(
    const std::string& nodeName, const std::string& ns, const std::string& podName) {
  if (!ready_) return std::unexpected(util::MakeError("fleetward's client is not properly initialized"));
  if (ns.empty()) return std::unexpected(util::MakeError("namespace is empty"));
  auto body = plainGet(util::Sprintf("%s/%s/%s/%s/%s", endpoint_, "api/v1/tags/pod", Segment(nodeName), Segment(ns),
                                     Segment(podName)));
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array() && !j.is_null()) return std::unexpected(util::MakeError("json: cannot unmarshal the metadata names"));
  if (j.is_array()) {
    for (auto& s : j) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

std::expected<std::string, util::Error> FleetwardClient::GetKubernetesClusterID() {
  if (!ready_) return std::unexpected(util::MakeError("fleetward's client is not properly initialized"));
  auto body = plainGet(util::Sprintf("%s/%s", endpoint_, "api/v1/cluster/id"));
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_string()) return std::unexpected(util::MakeError("json: cannot unmarshal the cluster ID"));
  return j.get<std::string>();
}

// ---- the leader client ----------------------------------------------------------------------

std::expected<http::Response, util::Error> FleetwardClient::leaderDo(const util::Context& ctx,
                                                                    const std::string& method,
                                                                    const std::vector<std::string>& parts,
                                                                    const std::string& body) {
  std::string url;
  {
    util::MutexLock lock(m_);
    url = leaderURL_.empty() ? serviceURL_ : leaderURL_;
  }
  for (const auto& p : parts) url += "/" + p;
  // The whole chain, redirects included, within the request time.
  auto [c, cancel] = util::WithTimeout(ctx, kRequestTimeout);
  http::Request req{.method = method, .url = url, .headers = headers_, .body = body, .ctx = c};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  int earlier = 0;
  while (true) {
    auto resp = client_->Do(req);
    ++earlier;
    if (!resp) {
      cancel();
      return resp;
    }
    bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 || resp->status == 307 ||
                    resp->status == 308;
    auto loc = http::HeaderValue(resp->headers, "Location");
    if (!redirect || !loc) {
      cancel();
      return resp;
    }
    if (earlier >= 10) {
      cancel();
      return std::unexpected(util::MakeError("stopped after 10 redirects"));
    }
    auto base = util::ParseURL(req.url);
    auto target = util::ParseURL(*loc);
    if (!base || !target) {
      cancel();
      return std::unexpected(util::Errorf("invalid redirect location %q", *loc));
    }
    if (target->scheme.empty()) {
      // A relative location keeps the origin.
      target->scheme = base->scheme;
      target->host = base->host;
    }
    if (target->scheme != "https") {
      // The token goes over HTTPS only.
      cancel();
      return std::unexpected(util::Errorf("refusing to follow the redirect to %s: not an https URL",
                                          http::logSafeURLString(*target)));
    }
    {
      util::MutexLock lock(m_);
      leaderURL_ = target->scheme + "://" + target->host;
    }
    if ((resp->status == 301 || resp->status == 302 || resp->status == 303) && req.method == "POST") {
      req.method = "GET";
      req.body.clear();
    }
    req.url = target->String();
  }
}

template <class T>
std::expected<T, util::Error> FleetwardClient::leaderCall(const util::Context& ctx, const std::string& method,
                                                          const std::vector<std::string>& parts,
                                                          const std::string& body,
                                                          std::expected<T, util::Error> (*parse)(std::string_view)) {
  auto once = [&]() -> std::expected<T, util::Error> {
    auto resp = leaderDo(ctx, method, parts, body);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) {
      return std::unexpected(util::Errorf("unexpected response: %d %s: %s", resp->status, StatusText(resp->status),
                                          resp->body));
    }
    return parse(resp->body);
  };
  bool hadLeader;
  {
    util::MutexLock lock(m_);
    hadLeader = !leaderURL_.empty();
  }
  auto r = once();
  if (r || !hadLeader) return r;
  log::Debugf("Got error on leader, retrying via the service: %s", r.error());
  {
    util::MutexLock lock(m_);
    leaderURL_.clear();
  }
  return once();
}

namespace {
std::expected<StatusResponse, util::Error> ParseStatusResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal the status response"));
  StatusResponse s;
  if (auto u = j.find("isuptodate"); u != j.end() && u->is_boolean()) s.IsUpToDate = u->get<bool>();
  return s;
}
}  // namespace

std::expected<StatusResponse, util::Error> FleetwardClient::PostClusterCheckStatus(const util::Context& ctx,
                                                                                  const std::string& identifier,
                                                                                  const NodeStatus& status) {
  std::string body = nlohmann::json({{"last_change", status.LastChange}}).dump();
  return leaderCall<StatusResponse>(ctx, "POST", {"api/v1/clusterchecks/status", Segment(identifier)}, body,
                                    &ParseStatusResponse);
}

std::expected<ConfigResponse, util::Error> FleetwardClient::GetClusterCheckConfigs(const util::Context& ctx,
                                                                                  const std::string& identifier) {
  return leaderCall<ConfigResponse>(ctx, "GET", {"api/v1/clusterchecks/configs", Segment(identifier)}, "",
                                    &ParseConfigResponse);
}

std::expected<ConfigResponse, util::Error> FleetwardClient::GetEndpointsCheckConfigs(const util::Context& ctx,
                                                                                    const std::string& nodeName) {
  return leaderCall<ConfigResponse>(ctx, "GET", {"api/v1/endpointschecks/configs", Segment(nodeName)}, "",
                                    &ParseConfigResponse);
}

// ---- the process-wide client ---------------------------------------------------------------------

namespace {
std::mutex& clientMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<FleetwardClient>& client() {
  static std::shared_ptr<FleetwardClient> c;
  return c;
}
std::function<std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error>()>& getter() {
  static std::function<std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error>()> g;
  return g;
}
}  // namespace

void SetFleetwardClientGetterForTest(
    std::function<std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error>()> g) {
  getter() = std::move(g);
}

void ResetFleetwardClientForTest() {
  std::lock_guard lock(clientMu());
  client().reset();
}

std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error> GetFleetwardClient() {
  if (getter()) return getter()();
  std::shared_ptr<FleetwardClient> c;
  {
    std::lock_guard lock(clientMu());
    if (!client()) {
      client() = std::make_shared<FleetwardClient>();
      retry::Config rc{.Name = "fleetwardClient",
                       .AttemptMethod = [raw = client().get()] {
                         static std::mutex attemptMu;  // one attempt at a time
                         std::lock_guard l(attemptMu);
                         return raw->init();
                       },
                       .Strategy = retry::Strategy::Backoff,
                       .InitialRetryDelay = std::chrono::seconds(1),
                       .MaxRetryDelay = std::chrono::seconds(300)};
      (void)client()->initRetry.SetupRetrier(rc);
    }
    c = client();
  }
  if (auto err = c->initRetry.TriggerRetry()) {
    log::Debugf("Fleetward init error: %v", err);
    return std::unexpected(err);
  }
  return c;
}

void RegisterFleetwardComponents() {
  diagnosis::Register("Fleetward availability", [] {
    auto c = GetFleetwardClient();
    return c ? util::Error() : c.error();
  });
}

}  // namespace kelvane::fleetward
