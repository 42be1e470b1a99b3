// The per-run wrapper of the check's Sender: metrics of the definitions
// with their forced types, row tags and bandwidth usage, the device-wide
// tags, the service check, and the device metadata events.
//
//   snmp::MetricSender ms(sender, hostname);
//   auto tags = ms.GetCheckInstanceMetricTags(cfg.MetricTags, store);
//   ms.ReportMetrics(cfg.Metrics, store, tags);
//   ms.ReportNetworkDeviceMetadata(cfg, &store, tags, now, snmp::DeviceStatus::Reachable);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/metrics/service_check.h"

namespace kelvane::aggregator {
// Only a pointer is held here, so a declaration is enough; report.cpp includes the full type.
class Sender;
}

namespace kelvane::collector::corechecks::snmp {

// The numbers go into the event JSON as status, so changing them changes what readers of the
// events see.
enum class DeviceStatus : int32_t { Reachable = 1, Unreachable = 2 };

// The metadata records (JSON keys as the "network-devices-metadata" events carry them).
struct DeviceMetadata {
  std::string ID;
  std::vector<std::string> IDTags;
  // Name, Description and SysObjectID stay empty when the device is reported without a store; the
  // others are filled from the configuration.
  std::string Name, Description, IPAddress, SysObjectID, Profile, Vendor, Subnet;
  std::vector<std::string> Tags;
  int32_t Status = 0;
};

struct InterfaceMetadata {
  std::string DeviceID;
  std::vector<std::string> IDTags;
  // Numeric form of the row index; a row whose index isn't a plain 32-bit integer gets no record.
  int32_t Index = 0;
  std::string Name, Alias, Description, MacAddress;
  int32_t AdminStatus = 0, OperStatus = 0;
};

struct NetworkDevicesMetadata {
  std::string Subnet;
  std::string Namespace;
  // batchPayloads puts the device into the first payload alone, and ToJSON leaves the key out of
  // the others.
  std::vector<DeviceMetadata> Devices;
  std::vector<InterfaceMetadata> Interfaces;
  // Whole seconds since the Unix epoch, not milliseconds.
  int64_t CollectTimestamp = 0;
  // Returns an empty string on failure, never a partial document.
  std::string ToJSON() const;
};

// batchSize counts the device as a record, so with 100 the first payload has room for 99
// interfaces. The result holds at least one payload.
std::vector<NetworkDevicesMetadata> batchPayloads(const std::string& ns, const std::string& subnet, int64_t collectTime,
                                                  size_t batchSize, const DeviceMetadata& device,
                                                  const std::vector<InterfaceMetadata>& interfaces);

class MetricSender {
 public:
  // Keeps the raw pointer without owning it: sender has to outlive this object.
  MetricSender(aggregator::Sender* sender, std::string hostname) : sender_(sender), hostname_(std::move(hostname)) {}

  void ReportMetrics(const std::vector<MetricsConfig>& metrics, const valuestore::ResultValueStore& store,
                     const std::vector<std::string>& tags);
  std::vector<std::string> GetCheckInstanceMetricTags(const std::vector<MetricTagConfig>& metricTags,
                                                      const valuestore::ResultValueStore& store);
  void Gauge(const std::string& metric, double value, const std::vector<std::string>& tags);
  void Rate(const std::string& metric, double value, const std::vector<std::string>& tags);
  void MonotonicCount(const std::string& metric, double value, const std::vector<std::string>& tags);
  void ServiceCheck(const std::string& name, metrics::ServiceCheckStatus status, const std::vector<std::string>& tags,
                    const std::string& message);
  // Counts submissions made through sendMetric since construction, bandwidth usage included;
  // direct calls to Gauge, Rate or MonotonicCount aren't counted.
  int64_t GetSubmittedMetrics() const { return submittedMetrics_; }
  const std::string& Hostname() const { return hostname_; }
  aggregator::Sender* sender() const { return sender_; }

  // store may be null, which leaves out the interfaces and the fetched device fields. tags may be
  // unsorted and hold duplicates.
  void ReportNetworkDeviceMetadata(const CheckConfig& config, const valuestore::ResultValueStore* store,
                                   const std::vector<std::string>& tags,
                                   std::chrono::system_clock::time_point collectTime, DeviceStatus status);

  // Exposed for tests.
  void sendMetric(const std::string& name, const valuestore::ResultValue& value, const std::vector<std::string>& tags,
                  const std::string& forcedType, const MetricsConfigOption& options, const Regexp& extractPattern);
  util::Error sendBandwidthUsageMetric(const SymbolConfig& symbol, const std::string& fullIndex,
                                       const valuestore::ResultValueStore& store, const std::vector<std::string>& tags);

 private:
  void reportScalarMetrics(const MetricsConfig& metric, const valuestore::ResultValueStore& store,
                           const std::vector<std::string>& tags);
  void reportColumnMetrics(const MetricsConfig& metric, const valuestore::ResultValueStore& store,
                           const std::vector<std::string>& tags);

  aggregator::Sender* sender_;
  std::string hostname_;
  int64_t submittedMetrics_ = 0;
};

// placement starts at 1; 0 or a value beyond the length of the string gives an error.
[[nodiscard]] std::expected<int64_t, util::Error> getFlagStreamValue(uint64_t placement, const std::string& value);

}  // namespace kelvane::collector::corechecks::snmp
