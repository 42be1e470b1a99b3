// A metric sender that only logs what it is given, at debug level: what
// the checks use when no real sender is available.
//
//   auto s = std::make_shared<util::LogSender>();
//   s->Gauge("x", 1, "h", {"a:b", "c"});   // "Received Gauge: [x, 1.000000, h, [a:b c]]"
#pragma once

#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"

namespace kelvane::taskwatch::util {

// "Received Gauge: [%s, %f, %s, %v]" and its siblings.
std::string MetricLine(const std::string& op, const std::string& metric, double value, const std::string& host,
                       const std::vector<std::string>& tags);

class LogSender final : public aggregator::Sender {
 public:
  void Commit() override;
  void Count(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override;
  void Counter(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override;
  void DisableDefaultHostname(bool) override {}
  void Event(metrics::Event e) override;
  void EventPlatformEvent(std::string, std::string) override {}
  void FinalizeCheckServiceTag() override {}
  void Gauge(std::string m, double v, std::string h, std::vector<std::string> t) override;
  aggregator::SenderStats GetSenderStats() override { return {}; }
  void Histogram(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override;
  void HistogramBucket(const std::string& m, int64_t value, double lower, double upper, bool monotonic,
                       const std::string& h, const std::vector<std::string>& t, bool flushFirstValue) override;
  void Historate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override;
  void MonotonicCount(const std::string& m, double v, const std::string& h,
                      const std::vector<std::string>& t) override;
  void MonotonicCountWithFlushFirstValue(const std::string& m, double v, const std::string& h,
                                         const std::vector<std::string>& t, bool) override;
  void OrchestratorMetadata(std::vector<schema::MessageBody>, std::string, int) override {}
  void Rate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override;
  void ServiceCheck(const std::string& name, metrics::ServiceCheckStatus status, const std::string& h,
                    const std::vector<std::string>& t, const std::string& message) override;
  void SetCheckCustomTags(std::vector<std::string>) override {}
  void SetCheckService(std::string) override {}
};

}  // namespace kelvane::taskwatch::util
