// Polling one device: connect, reachability, profile detection once,
// fetch, metrics, "snmp.can_check", metadata and the check's telemetry.
//
//   auto dc = snmp::NewDeviceCheck(cfg, "10.0.0.1");   // a DeviceCheck or why not
//   (*dc)->SetSender(std::make_unique<snmp::MetricSender>(sender, (*dc)->GetHostname()));
//   util::Error err = (*dc)->Run(std::chrono::system_clock::now());
#pragma once

#include <chrono>
#include <memory>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/collector/corechecks/snmp/report.h"
#include "pkg/collector/corechecks/snmp/session.h"

namespace kelvane::collector::corechecks::snmp {

// Meant to be kept between runs: the profile found in one run stays in config_ for the next. Each
// object owns its config, sender and session.
class DeviceCheck {
 public:
  DeviceCheck(CheckConfig config, SessionPtr session) : config_(std::move(config)), session_(std::move(session)) {}

  // Must be called before Run, which uses the sender without checking for null. A second call
  // replaces and destroys the earlier sender.
  void SetSender(std::unique_ptr<MetricSender> sender) { sender_ = std::move(sender); }
  const std::string& GetIPAddress() const { return config_.IPAddress; }
  const std::vector<std::string>& GetIDTags() const { return config_.DeviceIDTags; }
  std::string GetHostname() const;
  util::Error Run(std::chrono::system_clock::time_point collectionTime);
  const CheckConfig& config() const { return config_; }

 private:
  struct ValuesAndTags {
    // Set by the get-next probe alone, so it can be true while `error` is set by a later step.
    bool reachable = false;
    std::vector<std::string> tags;
    // Empty when connecting or fetching failed. Metadata is then reported with a null store.
    std::optional<valuestore::ResultValueStore> values;
    util::Error error;
  };
  ValuesAndTags getValuesAndTags(const std::vector<std::string>& staticTags);
  util::Error doAutodetectProfile(Session& session);
  void submitTelemetryMetrics(std::chrono::system_clock::time_point start, const std::vector<std::string>& tags);

  // Changed by doAutodetectProfile, so references from the getters show the current state and last
  // as long as this object.
  CheckConfig config_;
  std::unique_ptr<MetricSender> sender_;
  SessionPtr session_;
};

[[nodiscard]] std::expected<std::unique_ptr<DeviceCheck>, util::Error> NewDeviceCheck(const CheckConfig& config,
                                                                                      const std::string& ipAddress);

}  // namespace kelvane::collector::corechecks::snmp
