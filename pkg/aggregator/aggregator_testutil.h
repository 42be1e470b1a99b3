// Test helpers of the aggregator package: a serializer that records what
// it is given, and a fixture with a fresh configuration, a fake clock and
// the process-wide aggregator reset around every test.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"

namespace kelvane::aggregator::testutil {

// Records the payloads a flush hands over, so that a test can inspect them and can also fail or
// stall the sends. A gated send first waits in Gate, then moves its payload into a list under mu_
// and returns the error currently set. The accessors copy those lists under the same mutex, so a
// test may read while another thread sends. The fixture hands this object, a configuration and a
// fake clock to the process-wide aggregator through Options, and Init starts it.
class RecordingSerializer final : public serializer::MetricSerializer {
 public:
  // A message body whose encoding is its text.
  struct TextBody {
    static constexpr std::string_view kFullName = "test.TextBody";
    std::string text;
    std::string Marshal() const { return text; }
    std::string Json() const { return text; }
  };
  static std::vector<schema::MessageBody> Bodies(const std::vector<std::string>& texts) {
    std::vector<schema::MessageBody> out;
    for (const auto& t : texts) out.emplace_back(TextBody{t});
    return out;
  }
  // Runs each body's own marshal function on its message, so the bodies need not come from Bodies.
  static std::vector<std::string> Texts(const std::vector<schema::MessageBody>& bodies) {
    std::vector<std::string> out;
    for (const auto& b : bodies) out.push_back(b.view().marshal(b.view().msg));
    return out;
  }
  struct Orchestrator {
    std::vector<schema::MessageBody> messages;
    std::string hostname;
    std::string clusterID;
    int payloadType = 0;
  };

  util::Error SendEvents(metrics::Events events) override {
    // The gate comes before mu_: a send held here leaves the accessors and SetError usable.
    Gate();
    std::lock_guard lock(mu_);
    events_.push_back(std::move(events));
    // The payload is recorded even when an error is returned, so a failed attempt counts as an
    // entry too.
    return err_;
  }
  // Accepted and dropped: neither the gate nor SetError affects this call.
  util::Error SendHostMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  util::Error SendJSONToV1Intake(std::string) override { return {}; }
  util::Error SendMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  // Recorded without passing the gate, so it completes even while the gate is closed.
  util::Error SendOrchestratorMetadata(std::vector<schema::MessageBody> messages, std::string hostname,
                                       std::string cluster_id, int payload_type) override {
    std::lock_guard lock(mu_);
    orchestrator_.push_back({std::move(messages), std::move(hostname), std::move(cluster_id), payload_type});
    return err_;
  }
  util::Error SendProcessesMetadata(std::string) override { return {}; }
  util::Error SendSeries(metrics::Series series) override {
    Gate();
    std::lock_guard lock(mu_);
    series_.push_back(std::move(series));
    return err_;
  }
  util::Error SendServiceChecks(metrics::ServiceChecks checks) override {
    Gate();
    std::lock_guard lock(mu_);
    serviceChecks_.push_back(std::move(checks));
    return err_;
  }
  util::Error SendSketch(metrics::SketchSeriesList sketches) override {
    Gate();
    std::lock_guard lock(mu_);
    sketches_.push_back(std::move(sketches));
    return err_;
  }

  // The error stays for later sends until replaced; an empty one restores success. A send still
  // waiting at the gate returns the value set by the time it gets through.
  void SetError(util::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // While closed, every Send* of a flush waits until Open.
  void Close() {
    std::lock_guard lock(gateMu_);
    closed_ = true;
  }
  void Open() {
    {
      // The flag changes under gateMu_ so that a waiter can't miss it between its check and its
      // sleep.
      std::lock_guard lock(gateMu_);
      closed_ = false;
    }
    // Several sends may be waiting, and one open gate must release them all.
    gateCv_.notify_all();
  }

  // One entry per send, not flattened: sends of 3 and 2 series give two entries, sized 3 and 2.
  std::vector<metrics::Series> Series() const {
    std::lock_guard lock(mu_);
    return series_;
  }
  std::vector<metrics::ServiceChecks> ServiceChecks() const {
    std::lock_guard lock(mu_);
    return serviceChecks_;
  }
  std::vector<metrics::Events> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<metrics::SketchSeriesList> Sketches() const {
    std::lock_guard lock(mu_);
    return sketches_;
  }
  std::vector<Orchestrator> OrchestratorItems() const {
    std::lock_guard lock(mu_);
    return orchestrator_;
  }

 private:
  // The predicate is checked before sleeping and after each wakeup, so an open gate costs no wait
  // and a spurious wakeup lets nothing through.
  void Gate() {
    std::unique_lock lock(gateMu_);
    gateCv_.wait(lock, [&] { return !closed_; });
  }

  mutable std::mutex mu_;
  util::Error err_;
  std::vector<metrics::Series> series_;
  std::vector<metrics::ServiceChecks> serviceChecks_;
  std::vector<metrics::Events> events_;
  std::vector<metrics::SketchSeriesList> sketches_;
  std::vector<Orchestrator> orchestrator_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool closed_ = false;
};

// 2021-01-01T00:00:05Z: a flush at the start stays inside one statsd bucket.
inline util::Time FixtureStart() {
  return util::Time(std::chrono::seconds(1609459205));
}

class AggregatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAggregatorForTest();
    ResetAggregatorStatsForTest();
    ResetRecurrentSeriesForTest();
    cfg_ = config::NewConfig("kelvane", "KEL", std::nullopt);
    config::InitConfig(*cfg_);
  }
  void TearDown() override {
    // A test may end with the gate closed; opening it first lets a blocked send return instead of
    // waiting through the reset.
    serializer_.Open();
    ResetAggregatorForTest();
    ResetRecurrentSeriesForTest();
  }

  // Holds raw pointers to fixture members, so the options must not outlive the fixture. Call it
  // after SetUp, since cfg_ is null until then.
  AggregatorOptions Options(util::Duration flushInterval = std::chrono::seconds(15)) {
    AggregatorOptions o;
    o.serializer = &serializer_;
    o.hostname = "myhost";
    o.flushInterval = flushInterval;
    o.cfg = cfg_.get();
    o.clock = &clock_;
    return o;
  }
  // The process-wide aggregator, started.
  BufferedAggregatorImpl* Init(util::Duration flushInterval = std::chrono::seconds(15)) {
    return ImplOf(InitAggregatorWithOptions(Options(flushInterval)));
  }

  std::shared_ptr<config::Config> cfg_;
  util::FakeClock clock_{FixtureStart()};
  RecordingSerializer serializer_;
};

}  // namespace kelvane::aggregator::testutil
