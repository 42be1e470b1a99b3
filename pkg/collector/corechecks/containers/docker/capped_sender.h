// The Docker check's sender when rate caps are configured: every operation
// goes to the wrapped sender unchanged but Rate, which, for a capped
// metric, measures the per-second rate against the series' previous value
// (kept 60 s in the process-wide cache) and drops a value whose rate is at
// or above the cap (or not a number). A dropped value still becomes the
// previous one.
//
//   docker::cappedSender s(checkSender, {{"docker.cpu.usage", 1000}}, util::Now());
//   s.Rate("docker.cpu.usage", 1234, "", tags);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/util/clock.h"

namespace kelvane::collector::corechecks::containers::docker {

struct ratePoint {
  double value = 0;
  util::Time time{};
};

// "agent/docker_rate_prev_value/<metric>/<host>/<tags sorted>", normalised.
std::string RateKey(const std::string& metric, const std::string& host, const std::vector<std::string>& tags);

class cappedSender final : public aggregator::Sender {
 public:
  cappedSender(std::shared_ptr<aggregator::Sender> wrapped, std::map<std::string, double> caps, util::Time timestamp)
      : sender_(std::move(wrapped)), rateCaps_(std::move(caps)), timestamp_(timestamp) {}

  // A new run: its start time and its sender.
  void Refresh(std::shared_ptr<aggregator::Sender> wrapped, util::Time timestamp) {
    sender_ = std::move(wrapped);
    timestamp_ = timestamp;
  }
  std::optional<ratePoint> getPoint(const std::string& key) const;

  void Rate(const std::string& metric, double value, const std::string& hostname,
            const std::vector<std::string>& tags) override;

  void Commit() override { sender_->Commit(); }
  void Count(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    sender_->Count(m, v, h, t);
  }
  void Counter(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    sender_->Counter(m, v, h, t);
  }
  void DisableDefaultHostname(bool d) override { sender_->DisableDefaultHostname(d); }
  void Event(metrics::Event e) override { sender_->Event(std::move(e)); }
  void EventPlatformEvent(std::string raw, std::string type) override {
    sender_->EventPlatformEvent(std::move(raw), std::move(type));
  }
  void FinalizeCheckServiceTag() override { sender_->FinalizeCheckServiceTag(); }
  void Gauge(std::string m, double v, std::string h, std::vector<std::string> t) override {
    sender_->Gauge(std::move(m), v, std::move(h), std::move(t));
  }
  aggregator::SenderStats GetSenderStats() override { return sender_->GetSenderStats(); }
  void Histogram(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    sender_->Histogram(m, v, h, t);
  }
  void HistogramBucket(const std::string& m, int64_t v, double lo, double hi, bool mono, const std::string& h,
                       const std::vector<std::string>& t, bool flushFirst) override {
    sender_->HistogramBucket(m, v, lo, hi, mono, h, t, flushFirst);
  }
  void Historate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    sender_->Historate(m, v, h, t);
  }
  void MonotonicCount(const std::string& m, double v, const std::string& h,
                      const std::vector<std::string>& t) override {
    sender_->MonotonicCount(m, v, h, t);
  }
  void MonotonicCountWithFlushFirstValue(const std::string& m, double v, const std::string& h,
                                         const std::vector<std::string>& t, bool flushFirst) override {
    sender_->MonotonicCountWithFlushFirstValue(m, v, h, t, flushFirst);
  }
  void OrchestratorMetadata(std::vector<schema::MessageBody> msgs, std::string clusterID, int payloadType) override {
    sender_->OrchestratorMetadata(std::move(msgs), std::move(clusterID), payloadType);
  }
  void ServiceCheck(const std::string& name, metrics::ServiceCheckStatus st, const std::string& h,
                    const std::vector<std::string>& t, const std::string& msg) override {
    sender_->ServiceCheck(name, st, h, t, msg);
  }
  void SetCheckCustomTags(std::vector<std::string> tags) override { sender_->SetCheckCustomTags(std::move(tags)); }
  void SetCheckService(std::string service) override { sender_->SetCheckService(std::move(service)); }

 private:
  std::shared_ptr<aggregator::Sender> sender_;
  std::map<std::string, double> rateCaps_;
  util::Time timestamp_;
};

}  // namespace kelvane::collector::corechecks::containers::docker
