#include "pkg/logs/config/endpoints.h"

#include <algorithm>
#include <charconv>
#include <map>
#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/endpoints.h"
#include "pkg/config/load.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::config {

namespace {

std::string Trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Default TCP intake ports of the known sites' hosts.
const std::map<std::string, int64_t, std::less<>>& DefaultTCPPorts() {
  static const std::map<std::string, int64_t, std::less<>> ports = {
      {"agent-intake.logs.kelvane.com", 10516},
      {"agent-intake.logs.kelvane.eu", 443},
      {"agent-intake.logs.us3.kelvane.com", 10516},
      {"agent-intake.logs.ap1.kelvane.com", 443},
  };
  return ports;
}

Endpoint FromJSON(const nlohmann::json& j) {
  Endpoint e;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = it.key();
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    const nlohmann::json& v = *it;
    auto str = [&](std::string& out) {
      if (v.is_string()) out = v.get<std::string>();
    };
    auto num = [&](auto& out) {
      if (v.is_number()) out = static_cast<std::remove_reference_t<decltype(out)>>(v.get<double>());
    };
    auto flag = [&](bool& out) {
      if (v.is_boolean()) out = v.get<bool>();
    };
    if (k == "api_key") str(e.APIKey);
    if (k == "host") str(e.Host);
    if (k == "port") num(e.Port);
    if (k == "usessl") flag(e.UseSSL);
    if (k == "use_compression") flag(e.UseCompression);
    if (k == "compression_level") num(e.CompressionLevel);
    if (k == "proxyaddress") str(e.ProxyAddress);
    if (k == "is_reliable") flag(e.IsReliable);
    if (k == "connectionresetinterval" && v.is_number_integer()) {
      e.ConnectionResetInterval = util::Duration(v.get<int64_t>());
    }
    if (k == "backofffactor") num(e.BackoffFactor);
    if (k == "backoffbase") num(e.BackoffBase);
    if (k == "backoffmax") num(e.BackoffMax);
    if (k == "recoveryinterval") num(e.RecoveryInterval);
    if (k == "recoveryreset") flag(e.RecoveryReset);
    if (k == "version") num(e.Version);
    if (k == "tracktype") str(e.TrackType);
    if (k == "protocol") str(e.Protocol);
    if (k == "origin") str(e.Origin);
  }
  return e;
}

}  // namespace

std::vector<Endpoint> Endpoints::GetReliableAdditionals() const {
  std::vector<Endpoint> out;
  for (const auto& e : Additionals) {
    if (e.IsReliable) out.push_back(e);
  }
  return out;
}

std::vector<Endpoint> Endpoints::GetUnReliableAdditionals() const {
  std::vector<Endpoint> out;
  for (const auto& e : Additionals) {
    if (!e.IsReliable) out.push_back(e);
  }
  return out;
}

Endpoints NewEndpoints(Endpoint main, std::vector<Endpoint> additionals, bool useProto, bool useHTTP) {
  return NewEndpointsWithBatchSettings(std::move(main), std::move(additionals), useProto, useHTTP,
                                       std::chrono::seconds(5), 0, 100, 1000000);
}

Endpoints NewEndpointsWithBatchSettings(Endpoint main, std::vector<Endpoint> additionals, bool useProto, bool useHTTP,
                                        util::Duration batchWait, int64_t batchMaxConcurrentSend, int64_t batchMaxSize,
                                        int64_t batchMaxContentSize) {
  Endpoints e;
  e.Main = std::move(main);
  e.Additionals = std::move(additionals);
  e.UseProto = useProto;
  e.UseHTTP = useHTTP;
  e.BatchWait = batchWait;
  e.BatchMaxConcurrentSend = batchMaxConcurrentSend;
  e.BatchMaxSize = batchMaxSize;
  e.BatchMaxContentSize = batchMaxContentSize;
  return e;
}

// ---- readers ----------------------------------------------------------------

bool LogsConfigKeys::isSetAndNotEmpty(std::string_view name) const {
  const std::string key = Key(name);
  return cfg_.IsSet(key) && !cfg_.GetString(key).empty();
}

std::string LogsConfigKeys::logsZrURL() const {
  return isSetAndNotEmpty("logs_zr_url") ? cfg_.GetString(Key("logs_zr_url")) : std::string();
}
std::string LogsConfigKeys::mainURLKey() const { return isSetAndNotEmpty("zr_url") ? Key("zr_url") : Key("kel_url"); }
bool LogsConfigKeys::logsNoSSL() const { return cfg_.GetBool(Key("logs_no_ssl")); }
bool LogsConfigKeys::devModeNoSSL() const { return cfg_.GetBool(Key("dev_mode_no_ssl")); }
bool LogsConfigKeys::devModeUseProto() const {
  return cfg_.IsSet(Key("dev_mode_use_proto")) ? cfg_.GetBool(Key("dev_mode_use_proto")) : prefix_ == "logs_config.";
}
std::string LogsConfigKeys::socks5ProxyAddress() const { return cfg_.GetString(Key("socks5_proxy_address")); }
bool LogsConfigKeys::isForceTCPUse() const { return cfg_.GetBool(Key("use_tcp")); }
bool LogsConfigKeys::isForceHTTPUse() const { return cfg_.GetBool(Key("use_http")); }
bool LogsConfigKeys::usePort443() const { return cfg_.GetBool(Key("use_port_443")); }
std::string LogsConfigKeys::ddURL443() const { return cfg_.GetString(Key("zr_url_443")); }
int64_t LogsConfigKeys::ddPort() const { return cfg_.GetInt(Key("zr_port")); }
bool LogsConfigKeys::useCompression() const { return cfg_.GetBool(Key("use_compression")); }
int LogsConfigKeys::compressionLevel() const { return static_cast<int>(cfg_.GetInt(Key("compression_level"))); }

std::string LogsConfigKeys::getLogsAPIKey() const {
  if (isSetAndNotEmpty("api_key")) return Trim(cfg_.GetString(Key("api_key")));
  return Trim(cfg_.GetString("api_key"));
}

util::Duration LogsConfigKeys::connectionResetInterval() const {
  return std::chrono::seconds(cfg_.GetInt(Key("connection_reset_interval")));
}

std::vector<Endpoint> LogsConfigKeys::getAdditionalEndpoints() const {
  const std::string key = Key("additional_endpoints");
  const auto raw = cfg_.Get(key);
  if (raw.IsNone()) return {};
  std::vector<Endpoint> out;
  if (const std::string* text = raw.string(); text && !text->empty()) {
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      log::Warnf("Could not parse additional_endpoints for logs: %v",
                 util::Error(j.is_discarded() ? "invalid JSON text" : "json: cannot unmarshal into a list"));
      return {};
    }
    for (const auto& item : j) {
      if (item.is_object()) out.push_back(FromJSON(item));
    }
    return out;
  }
  if (util::Error err = const_cast<::kelvane::config::Config&>(cfg_).UnmarshalKey(key, out)) {
    log::Warnf("Could not parse additional_endpoints for logs: %v", err);
  }
  return out;
}

util::Duration LogsConfigKeys::batchWait() const {
  const std::string key = Key("batch_wait");
  const int64_t v = cfg_.GetInt(key);
  if (v < 1 || v > 10) {
    log::Warnf("Invalid %s: %v should be in [1, 10], fallback on %v", key, v, 5);
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(v);
}

int64_t LogsConfigKeys::batchMaxConcurrentSend() const {
  const std::string key = Key("batch_max_concurrent_send");
  const int64_t v = cfg_.GetInt(key);
  if (v < 0) {
    log::Warnf("Invalid %s: %v should be >= 0, fallback on %v", key, v, 0);
    return 0;
  }
  return v;
}

namespace {
template <class T>
T Positive(const std::string& key, T v, T fallback) {
  if (v <= 0) {
    log::Warnf("Invalid %s: %v should be > 0, fallback on %v", key, v, fallback);
    return fallback;
  }
  return v;
}
}  // namespace

int64_t LogsConfigKeys::batchMaxSize() const {
  return Positive<int64_t>(Key("batch_max_size"), cfg_.GetInt(Key("batch_max_size")), 100);
}
int64_t LogsConfigKeys::batchMaxContentSize() const {
  return Positive<int64_t>(Key("batch_max_content_size"), cfg_.GetInt(Key("batch_max_content_size")), 1000000);
}
double LogsConfigKeys::senderBackoffFactor() const {
  const std::string key = Key("sender_backoff_factor");
  const double v = cfg_.GetFloat64(key);
  if (v < 2) {
    log::Warnf("Invalid %s: %v should be >= 2, fallback on %v", key, v, 2.0);
    return 2;
  }
  return v;
}
double LogsConfigKeys::senderBackoffBase() const {
  return Positive<double>(Key("sender_backoff_base"), cfg_.GetFloat64(Key("sender_backoff_base")), 1.0);
}
double LogsConfigKeys::senderBackoffMax() const {
  return Positive<double>(Key("sender_backoff_max"), cfg_.GetFloat64(Key("sender_backoff_max")), 120.0);
}
int64_t LogsConfigKeys::senderRecoveryInterval() const {
  return Positive<int64_t>(Key("sender_recovery_interval"), cfg_.GetInt(Key("sender_recovery_interval")), 2);
}
bool LogsConfigKeys::senderRecoveryReset() const { return cfg_.GetBool(Key("sender_recovery_reset")); }
bool LogsConfigKeys::useV2API() const { return cfg_.GetBool(Key("use_v2_api")); }

// ---- builders ---------------------------------------------------------------

std::expected<std::pair<std::string, int64_t>, util::Error> parseAddress(std::string_view address) {
  std::string host;
  std::string_view port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(util::Errorf("address %s: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return std::unexpected(util::Errorf("address %s: missing port in address", address));
    }
    host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(util::Errorf("address %s: missing port in address", address));
    }
    if (address.find(':') != colon) {
      return std::unexpected(util::Errorf("address %s: too many colons in address", address));
    }
    host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  int64_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
    return std::unexpected(util::Errorf("strconv.Atoi: parsing %q: invalid syntax", port));
  }
  return std::make_pair(std::move(host), p);
}

std::expected<Endpoints, util::Error> BuildHTTPEndpointsWithConfig(const LogsConfigKeys& keys,
                                                                   std::string_view endpointPrefix,
                                                                   std::string_view trackType,
                                                                   std::string_view protocol, std::string_view origin) {
  Endpoint main;
  main.APIKey = keys.getLogsAPIKey();
  main.UseCompression = keys.useCompression();
  main.CompressionLevel = keys.compressionLevel();
  main.ConnectionResetInterval = keys.connectionResetInterval();
  main.BackoffBase = keys.senderBackoffBase();
  main.BackoffMax = keys.senderBackoffMax();
  main.BackoffFactor = keys.senderBackoffFactor();
  main.RecoveryInterval = keys.senderRecoveryInterval();
  main.RecoveryReset = keys.senderRecoveryReset();
  if (keys.useV2API() && !trackType.empty()) {
    main.Version = 2;
    main.TrackType = trackType;
    main.Protocol = protocol;
    main.Origin = origin;
  } else {
    main.Version = 1;
  }
  if (std::string url = keys.logsZrURL(); !url.empty()) {
    auto hp = parseAddress(url);
    if (!hp) return std::unexpected(util::Errorf("could not parse %s: %v", url, hp.error()));
    main.Host = hp->first;
    main.Port = hp->second;
    main.UseSSL = !keys.logsNoSSL();
  } else {
    main.Host = ::kelvane::config::GetMainEndpointWithConfig(keys.Cfg(), endpointPrefix, keys.mainURLKey());
    main.UseSSL = !keys.devModeNoSSL();
  }
  std::vector<Endpoint> additionals = keys.getAdditionalEndpoints();
  for (auto& a : additionals) {
    a.UseSSL = main.UseSSL;
    a.APIKey = Trim(a.APIKey);
    if (a.Version == 0) a.Version = main.Version;
    if (a.Version == 2) {
      a.TrackType = trackType;
      a.Protocol = protocol;
      a.Origin = origin;
    }
  }
  return NewEndpointsWithBatchSettings(std::move(main), std::move(additionals), false, true, keys.batchWait(),
                                       keys.batchMaxConcurrentSend(), keys.batchMaxSize(), keys.batchMaxContentSize());
}

std::expected<Endpoints, util::Error> buildTCPEndpoints(const LogsConfigKeys& keys) {
  const bool useProto = keys.devModeUseProto();
  const std::string proxy = keys.socks5ProxyAddress();
  Endpoint main;
  main.APIKey = keys.getLogsAPIKey();
  main.ProxyAddress = proxy;
  main.ConnectionResetInterval = keys.connectionResetInterval();
  if (std::string url = keys.logsZrURL(); !url.empty()) {
    auto hp = parseAddress(url);
    if (!hp) return std::unexpected(util::Errorf("could not parse %s: %v", url, hp.error()));
    main.Host = hp->first;
    main.Port = hp->second;
    main.UseSSL = !keys.logsNoSSL();
  } else if (keys.usePort443()) {
    main.Host = keys.ddURL443();
    main.Port = 443;
    main.UseSSL = true;
  } else {
    main.Host = ::kelvane::config::GetMainEndpointWithConfig(keys.Cfg(), kTCPEndpointPrefix, keys.mainURLKey());
    auto it = DefaultTCPPorts().find(main.Host);
    main.Port = it != DefaultTCPPorts().end() ? it->second : keys.ddPort();
    main.UseSSL = !keys.devModeNoSSL();
  }
  std::vector<Endpoint> additionals = keys.getAdditionalEndpoints();
  for (auto& a : additionals) {
    a.UseSSL = main.UseSSL;
    a.ProxyAddress = proxy;
    a.APIKey = Trim(a.APIKey);
  }
  return NewEndpoints(std::move(main), std::move(additionals), useProto, false);
}

std::expected<Endpoints, util::Error> BuildEndpointsWithConfig(const LogsConfigKeys& keys,
                                                               std::string_view endpointPrefix, bool httpConnectivity,
                                                               std::string_view trackType, std::string_view protocol,
                                                               std::string_view origin) {
  if (keys.devModeNoSSL()) {
    log::Warnf(
        "Use of illegal configuration parameter, if you need to send your logs to a proxy, please use '%s' and '%s' "
        "instead",
        keys.Key("logs_zr_url"), keys.Key("logs_no_ssl"));
  }
  const bool useHTTP =
      keys.isForceHTTPUse() || (httpConnectivity && !(keys.isForceTCPUse() || !keys.socks5ProxyAddress().empty() ||
                                                      !keys.getAdditionalEndpoints().empty()));
  if (useHTTP) return BuildHTTPEndpointsWithConfig(keys, endpointPrefix, trackType, protocol, origin);
  log::Warnf(
      "You are currently sending Logs to Zephrel through TCP (either because %s or %s is set or the HTTP connectivity "
      "test has failed) To benefit from increased reliability and better network performances, we strongly encourage "
      "switching over to compressed HTTPS which is now the default protocol.",
      keys.Key("use_tcp"), keys.Key("socks5_proxy_address"));
  return buildTCPEndpoints(keys);
}

std::expected<Endpoints, util::Error> BuildEndpoints(::kelvane::config::Config& cfg, bool httpConnectivity,
                                                     std::string_view trackType, std::string_view protocol,
                                                     std::string_view origin) {
  ::kelvane::config::SanitizeAPIKeyConfig(cfg, "logs_config.api_key");
  return BuildEndpointsWithConfig(LogsConfigKeys("logs_config.", cfg), kHTTPEndpointPrefix, httpConnectivity, trackType,
                                  protocol, origin);
}

std::expected<Endpoints, util::Error> BuildHTTPEndpoints(const ::kelvane::config::Config& cfg,
                                                         std::string_view trackType, std::string_view protocol,
                                                         std::string_view origin) {
  return BuildHTTPEndpointsWithConfig(LogsConfigKeys("logs_config.", cfg), kHTTPEndpointPrefix, trackType, protocol,
                                      origin);
}

}  // namespace kelvane::logs::config
