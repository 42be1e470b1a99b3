// Service checks: the status of a service as a check saw it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::metrics {

enum class ServiceCheckStatus : int {
  OK = 0,
  Warning = 1,
  Critical = 2,
  Unknown = 3,
};

// "OK", "WARNING", "CRITICAL", "UNKNOWN"; the empty text for other values.
std::string_view String(ServiceCheckStatus s);

struct ServiceCheck {
  std::string CheckName;
  std::string Host;
  // Whole seconds since the Unix epoch.
  int64_t Ts = 0;
  ServiceCheckStatus Status = ServiceCheckStatus::OK;
  std::string Message;
  std::vector<std::string> Tags;
  // Origin of the sender, as in MetricSample; never serialised.
  std::string OriginID;
  std::string K8sOriginID;
  std::string Cardinality;

  // The record as JSON text ("check", "host_name", "timestamp", "status",
  // "message", "tags"); the empty text when it cannot be encoded.
  std::string String() const;
};

using ServiceChecks = std::vector<ServiceCheck>;

}  // namespace kelvane::metrics
