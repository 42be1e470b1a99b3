// The intake endpoints of the logs pipelines: the main endpoint, optional
// additional ones, HTTP or TCP transport, and the batching and back-off
// settings. The same readers serve every family of logs-like settings
// ("logs_config.", "database_monitoring.samples.", ...).
//
//   auto eps = config::BuildEndpoints(cfg, httpReachable, "logs", "agent-json", "agent");
//   if (!eps) return eps.error();
//   eps->UseHTTP;          // HTTP batches, else TCP frames
//   eps->Main.Host;
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::config {

// Host prefixes of the intakes; the site follows.
inline constexpr std::string_view kHTTPEndpointPrefix = "agent-http-intake.logs.";
inline constexpr std::string_view kTCPEndpointPrefix = "agent-intake.logs.";
inline constexpr std::string_view kServerlessHTTPEndpointPrefix = "lambda-http-intake.logs.";

struct Endpoint {
  std::string APIKey;
  std::string Host;
  int64_t Port = 0;
  bool UseSSL = false;
  bool UseCompression = false;
  int CompressionLevel = 0;
  std::string ProxyAddress;
  bool IsReliable = false;
  util::Duration ConnectionResetInterval{};
  double BackoffFactor = 0;
  double BackoffBase = 0;
  double BackoffMax = 0;
  int64_t RecoveryInterval = 0;
  bool RecoveryReset = false;
  uint8_t Version = 0;
  std::string TrackType;
  std::string Protocol;
  std::string Origin;

  template <class F>
  void DecodeFields(F& f) {
    f("api_key", APIKey);
    f("host", Host);
    f("port", Port);
    f("usessl", UseSSL);
    f("use_compression", UseCompression);
    f("compression_level", CompressionLevel);
    f("proxyaddress", ProxyAddress);
    f("is_reliable", IsReliable);
    f("connectionresetinterval", ConnectionResetInterval);
    f("backofffactor", BackoffFactor);
    f("backoffbase", BackoffBase);
    f("backoffmax", BackoffMax);
    f("recoveryinterval", RecoveryInterval);
    f("recoveryreset", RecoveryReset);
    f("version", Version);
    f("tracktype", TrackType);
    f("protocol", Protocol);
    f("origin", Origin);
  }
};

struct Endpoints {
  Endpoint Main;
  std::vector<Endpoint> Additionals;
  bool UseProto = false;
  bool UseHTTP = false;
  util::Duration BatchWait{};
  int64_t BatchMaxConcurrentSend = 0;
  int64_t BatchMaxSize = 0;
  int64_t BatchMaxContentSize = 0;

  std::vector<Endpoint> GetReliableAdditionals() const;
  std::vector<Endpoint> GetUnReliableAdditionals() const;
};

Endpoints NewEndpoints(Endpoint main, std::vector<Endpoint> additionals, bool useProto, bool useHTTP);
Endpoints NewEndpointsWithBatchSettings(Endpoint main, std::vector<Endpoint> additionals, bool useProto, bool useHTTP,
                                        util::Duration batchWait, int64_t batchMaxConcurrentSend, int64_t batchMaxSize,
                                        int64_t batchMaxContentSize);

// The readers' context: a key prefix over a configuration.
class LogsConfigKeys {
 public:
  LogsConfigKeys(std::string prefix, const ::kelvane::config::Config& cfg) : prefix_(std::move(prefix)), cfg_(cfg) {}
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }
  const ::kelvane::config::Config& Cfg() const { return cfg_; }

  std::string logsZrURL() const;  // "" when not set
  // The key that overrides the main intake host: "zr_url" under the prefix
  // when set and not empty, else "kel_url" (the name the settings register
  // and bind to the environment).
  std::string mainURLKey() const;
  bool logsNoSSL() const;
  bool devModeNoSSL() const;
  bool devModeUseProto() const;
  std::string socks5ProxyAddress() const;
  bool isForceTCPUse() const;
  bool isForceHTTPUse() const;
  bool usePort443() const;
  std::string ddURL443() const;
  int64_t ddPort() const;
  bool useCompression() const;
  int compressionLevel() const;
  std::string getLogsAPIKey() const;
  util::Duration connectionResetInterval() const;
  std::vector<Endpoint> getAdditionalEndpoints() const;
  util::Duration batchWait() const;
  int64_t batchMaxConcurrentSend() const;
  int64_t batchMaxSize() const;
  int64_t batchMaxContentSize() const;
  double senderBackoffFactor() const;
  double senderBackoffBase() const;
  double senderBackoffMax() const;
  int64_t senderRecoveryInterval() const;
  bool senderRecoveryReset() const;
  bool useV2API() const;

 private:
  bool isSetAndNotEmpty(std::string_view name) const;
  std::string prefix_;
  const ::kelvane::config::Config& cfg_;
};

// The HTTP or TCP decision. Trims `logs_config.api_key` in place first.
[[nodiscard]] std::expected<Endpoints, util::Error> BuildEndpoints(::kelvane::config::Config& cfg,
                                                                   bool httpConnectivity, std::string_view trackType,
                                                                   std::string_view protocol, std::string_view origin);
[[nodiscard]] std::expected<Endpoints, util::Error> BuildEndpointsWithConfig(
    const LogsConfigKeys& keys, std::string_view endpointPrefix, bool httpConnectivity, std::string_view trackType,
    std::string_view protocol, std::string_view origin);
[[nodiscard]] std::expected<Endpoints, util::Error> BuildHTTPEndpoints(const ::kelvane::config::Config& cfg,
                                                                       std::string_view trackType,
                                                                       std::string_view protocol,
                                                                       std::string_view origin);
[[nodiscard]] std::expected<Endpoints, util::Error> BuildHTTPEndpointsWithConfig(const LogsConfigKeys& keys,
                                                                                 std::string_view endpointPrefix,
                                                                                 std::string_view trackType,
                                                                                 std::string_view protocol,
                                                                                 std::string_view origin);
[[nodiscard]] std::expected<Endpoints, util::Error> buildTCPEndpoints(const LogsConfigKeys& keys);

// "host:port" (an IPv6 host in brackets).
[[nodiscard]] std::expected<std::pair<std::string, int64_t>, util::Error> parseAddress(std::string_view address);

}  // namespace kelvane::logs::config
