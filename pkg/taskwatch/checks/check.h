// The interface of taskwatch's checks, what one run returns, and the
// host's system information the checks carry in their messages.
//
//   std::shared_ptr<Check> c = ...;
//   c->Init(cfg, info);
//   auto [result, err] = c->Run(cfg, features, groupID, start);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/taskwatch/util/features.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::checks {

// One processor package.
struct CPUInfo {
  int32_t number = 0;
  std::string vendor;
  std::string family;
  std::string model;
  std::string physicalId;
  std::string coreId;
  int32_t cores = 0;  // logical processors of the package
  int64_t mhz = 0;
  int32_t cacheSize = 0;
};

// The host's identity, operating system, processors and memory, read once
// at start and shared read-only by the checks.
struct SystemInfo {
  std::string uuid;
  std::string osName;    // "linux"
  std::string platform;  // os-release ID
  std::string family;    // os-release ID_LIKE
  std::string version;   // os-release VERSION_ID
  std::string kernelVersion;
  std::string architecture;
  int32_t cpuCount = 0;  // logical processors
  std::string cpuModel;
  std::vector<CPUInfo> cpus;  // one per processor package
  uint64_t totalMemory = 0;   // bytes
};

// What one run returns.
struct CheckResult {
  std::vector<std::shared_ptr<const taskwatch::util::EncodedMessage>> CollectorMessages;
  std::vector<telemetry::RawMetrics> Metrics;
  // The processes and containers its messages hold (the status page's counts).
  int64_t processCount = 0;
  int64_t containerCount = 0;
};

// What Run hands back: a result, an error, or both at once (a result whose
// run partly failed, e.g. the containers could not be listed).
struct [[nodiscard]] RunResult {
  std::shared_ptr<CheckResult> result;  // null: the run produced nothing
  ::kelvane::util::Error err;
};

class Check {
 public:
  virtual ~Check() = default;
  virtual std::string Endpoint() const = 0;
  virtual void Init(const config::AgentConfig& cfg, const SystemInfo& info) = 0;
  virtual std::string Name() const = 0;
  virtual bool RealTime() const = 0;
  virtual RunResult Run(const config::AgentConfig& cfg, const taskwatch::util::Features& features, int32_t groupID,
                        std::chrono::system_clock::time_point start) = 0;
  virtual std::shared_ptr<aggregator::Sender> Sender() = 0;
};

}  // namespace kelvane::taskwatch::checks
