// A sender for tests that records what a check or a worker submits.
// Header-only; tests that use it link the aggregator package.
//
//   auto s = std::make_shared<check::FakeSender>();
//   aggregator::SetSender(s, "cpu");          // as a check's sender
//   ... worker options: [s] { return s; }      // as the default sender
//   auto calls = s->ServiceChecks();
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"

namespace kelvane::collector::check {

// Keeps what is submitted in plain vectors and counters under one mutex, so worker threads can
// submit while a test reads. Accessors return copies, which later submissions do not change.
// Commit does not clear or separate the records: a test sees everything since construction.
// Histogram buckets are the exception and are dropped.
class FakeSender final : public aggregator::Sender {
 public:
  struct ServiceCheckCall {
    std::string name;
    metrics::ServiceCheckStatus status;
    std::string hostname;
    std::vector<std::string> tags;
    std::string message;
  };
  // One metric submission. `kind` is the text its method passes to record(), such as "gauge" or
  // "rate", and is the only trace of which method was called.
  struct MetricCall {
    std::string kind;
    std::string name;
    double value;
    std::string hostname;
    std::vector<std::string> tags;
  };

  // One OrchestratorMetadata call with its messages kept together, so the size of Orchestrator()
  // counts calls and not messages.
  struct OrchestratorCall {
    std::vector<schema::MessageBody> msgs;
    std::string clusterID;
    int payloadType = 0;
  };
  std::vector<OrchestratorCall> Orchestrator() const {
    std::lock_guard lk(mu_);
    return orchestrator_;
  }
  std::vector<ServiceCheckCall> ServiceChecks() const {
    std::lock_guard lk(mu_);
    return serviceChecks_;
  }
  std::vector<MetricCall> Metrics() const {
    std::lock_guard lk(mu_);
    return metrics_;
  }
  int Commits() const {
    std::lock_guard lk(mu_);
    return commits_;
  }
  std::string Service() const {
    std::lock_guard lk(mu_);
    return service_;
  }
  // The tags of the last SetCheckCustomTags call, plus a "service:" tag for each
  // FinalizeCheckServiceTag call made since then with a service set.
  std::vector<std::string> CustomTags() const {
    std::lock_guard lk(mu_);
    return customTags_;
  }
  bool DefaultHostnameDisabled() const {
    std::lock_guard lk(mu_);
    return defaultHostnameDisabled_;
  }
  // Counts SetCheckCustomTags calls, not tags. A call with an empty list counts too; the tag added
  // by FinalizeCheckServiceTag does not.
  int CustomTagCalls() const {
    std::lock_guard lk(mu_);
    return customTagCalls_;
  }
  std::vector<metrics::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Presets what GetSenderStats returns. Submissions and commits never change these numbers, so a
  // test that needs certain stats must set them itself.
  void SetStats(SenderStats s) {
    std::lock_guard lk(mu_);
    stats_ = std::move(s);
  }

  void Commit() override {
    std::lock_guard lk(mu_);
    commits_++;
  }
  void Count(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    record("count", m, v, h, t);
  }
  void Counter(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    record("counter", m, v, h, t);
  }
  void DisableDefaultHostname(bool disable) override {
    std::lock_guard lk(mu_);
    defaultHostnameDisabled_ = disable;
  }
  void Event(metrics::Event e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  void EventPlatformEvent(std::string raw, std::string type) override {
    std::lock_guard lk(mu_);
    epEvents_.emplace_back(std::move(raw), std::move(type));
  }
  // The event-platform events: (raw event, event type).
  std::vector<std::pair<std::string, std::string>> EventPlatformEvents() const {
    std::lock_guard lk(mu_);
    return epEvents_;
  }
  // Order matters: it uses the service set so far, and a later SetCheckCustomTags replaces the
  // whole list, tag included. With tags {"a"} and service "web" the list becomes {"a",
  // "service:web"}; a second call adds the tag again.
  void FinalizeCheckServiceTag() override {
    std::lock_guard lk(mu_);
    if (!service_.empty()) customTags_.push_back("service:" + service_);
  }
  void Gauge(std::string m, double v, std::string h, std::vector<std::string> t) override {
    record("gauge", m, v, h, t);
  }
  SenderStats GetSenderStats() override {
    std::lock_guard lk(mu_);
    return stats_;
  }
  void Histogram(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    record("histogram", m, v, h, t);
  }
  // Leaves no record, so a test cannot see through this fake that a bucket was submitted.
  void HistogramBucket(const std::string&, int64_t, double, double, bool, const std::string&,
                       const std::vector<std::string>&, bool) override {}
  void Historate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    record("historate", m, v, h, t);
  }
  void MonotonicCount(const std::string& m, double v, const std::string& h,
                      const std::vector<std::string>& t) override {
    record("monotonic_count", m, v, h, t);
  }
  // Recorded under the same kind as MonotonicCount and without the flush flag, so a test cannot
  // tell the two calls apart.
  void MonotonicCountWithFlushFirstValue(const std::string& m, double v, const std::string& h,
                                         const std::vector<std::string>& t, bool) override {
    record("monotonic_count", m, v, h, t);
  }
  void OrchestratorMetadata(std::vector<schema::MessageBody> msgs, std::string clusterID, int payloadType) override {
    std::lock_guard lk(mu_);
    orchestrator_.push_back({std::move(msgs), std::move(clusterID), payloadType});
  }
  void Rate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    record("rate", m, v, h, t);
  }
  void ServiceCheck(const std::string& name, metrics::ServiceCheckStatus status, const std::string& hostname,
                    const std::vector<std::string>& tags, const std::string& message) override {
    std::lock_guard lk(mu_);
    serviceChecks_.push_back({name, status, hostname, tags, message});
  }
  // Replaces the earlier tags instead of adding to them.
  void SetCheckCustomTags(std::vector<std::string> tags) override {
    std::lock_guard lk(mu_);
    customTags_ = std::move(tags);
    customTagCalls_++;
  }
  void SetCheckService(std::string service) override {
    std::lock_guard lk(mu_);
    service_ = std::move(service);
  }

 private:
  // Shared path of the metric methods. It takes mu_ itself, and std::mutex is not recursive, so a
  // caller must not hold the lock already.
  void record(const char* kind, const std::string& m, double v, const std::string& h,
              const std::vector<std::string>& t) {
    std::lock_guard lk(mu_);
    metrics_.push_back({kind, m, v, h, t});
  }

  std::vector<std::pair<std::string, std::string>> epEvents_;
  // Guards all the other fields, including epEvents_ declared above it. It is mutable so that the
  // const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<ServiceCheckCall> serviceChecks_;
  std::vector<OrchestratorCall> orchestrator_;
  std::vector<MetricCall> metrics_;
  std::vector<metrics::Event> events_;
  int commits_ = 0;
  std::string service_;
  std::vector<std::string> customTags_;
  int customTagCalls_ = 0;
  bool defaultHostnameDisabled_ = false;
  SenderStats stats_;
};

}  // namespace kelvane::collector::check
