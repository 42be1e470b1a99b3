// The connections check: the TCP connections of the processes that the
// process check last reported, once their relation has been seen in an
// earlier run (and, with the short-lived filter, long enough ago), in
// CollectorConnections messages. Also the relation identifiers and the
// relation cache.
//
//   checks::ConnectionsCheck c(checks::ProcessCheckInstance());
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "pkg/connprobe/common/common.h"
#include "pkg/connprobe/tracer/tracer.h"
#include "pkg/taskwatch/checks/check.h"
#include "pkg/taskwatch/checks/process.h"

namespace kelvane::taskwatch::checks {

bool IsLoopback(const std::string& address);
// cluster name, then (both ends on loopback) host name and network namespace, joined by ":".
std::string FormatNamespace(const std::string& cluster, const std::string& host,
                            const connprobe::common::ConnectionStats& c);
// "out:<local no port>:<remote>", "in:<local>:<remote no port>", "none:...".
std::expected<std::string, ::kelvane::util::Error> CreateNetworkRelationIdentifier(
    const std::string& ns, const connprobe::common::ConnectionStats& c);

struct NetworkRelationCacheItem {
  int64_t FirstObserved = 0;  // Unix seconds
};
using NetworkRelationCache = ExpiringCache<NetworkRelationCacheItem>;

class ConnectionsCheck final : public Check {
 public:
  explicit ConnectionsCheck(std::shared_ptr<ProcessCheck> processes) : processes_(std::move(processes)) {}
  std::string Endpoint() const override { return "/api/v1/connections"; }
  void Init(const config::AgentConfig& cfg, const SystemInfo& info) override;
  std::string Name() const override { return std::string(config::kConnectionsCheckName); }
  bool RealTime() const override { return false; }
  RunResult Run(const config::AgentConfig& cfg, const taskwatch::util::Features& features, int32_t groupID,
                Clock::time_point now) override;
  std::shared_ptr<aggregator::Sender> Sender() override { return GetSender(Name()); }

  // Points the tracer at another /proc tree (tests, benchmarks); call after Init.
  void SetProcRootForTest(const std::string& root);

 private:
  struct Counters {
    uint64_t SendBytes = 0, RecvBytes = 0;
  };
  std::shared_ptr<ProcessCheck> processes_;
  bool useLocalTracer_ = false;
  std::unique_ptr<connprobe::tracer::Tracer> tracer_;
  int maxConnections_ = 10000;
  int maxPerMessage_ = 100;
  Clock::time_point prevCheckTime_{};
  std::map<connprobe::common::ConnTuple, Counters> prevConns_;
  std::unique_ptr<NetworkRelationCache> cache_;
};

}  // namespace kelvane::taskwatch::checks
