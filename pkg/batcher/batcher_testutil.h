// Fakes for tests of the topology batcher and of its callers.
//
//   batcher::FakeSerializer serializer;             // keeps the payloads it is given
//   batcher::AsynchronousBatcher b(&serializer, "host", "agent", 10000, cfg);
//   ...
//   EXPECT_EQ(serializer.Payloads(), std::vector<std::string>{...});
//
//   auto fake = std::make_shared<batcher::FakeBatcher>();   // what a check handler calls
//   batcher::SetBatcherForTest(fake);
//   EXPECT_EQ(fake->Submissions().size(), 2u);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/batcher/batcher.h"
#include "pkg/batcher/batcher_impl.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::batcher {

class FakeSerializer : public serializer::AgentV1Serializer {
 public:
  util::Error SendJSONToV1Intake(std::string json) override {
    util::MutexLock lock(mu_);
    payloads_.push_back(std::move(json));
    return error_;
  }
  std::vector<std::string> Payloads() const {
    util::MutexLock lock(mu_);
    return payloads_;
  }
  // The payloads kept so far, forgotten.
  std::vector<std::string> TakePayloads() {
    util::MutexLock lock(mu_);
    return std::exchange(payloads_, {});
  }
  // Later calls keep the payload and return `err`.
  void FailWith(util::Error err) {
    util::MutexLock lock(mu_);
    error_ = std::move(err);
  }

 private:
  mutable util::Mutex mu_;
  std::vector<std::string> payloads_ GUARDED_BY(mu_);
  util::Error error_ GUARDED_BY(mu_);
};

// Keeps every submission as its record; SubmitError and Shutdown are
// counted.
class FakeBatcher : public Batcher {
 public:
  void Shutdown() override {
    util::MutexLock lock(mu_);
    shutdowns_++;
  }
  void SubmitComplete(check::ID checkID) override { add(SubmitCompleteRecord{std::move(checkID)}); }
  void SubmitComponent(check::ID checkID, topology::Instance instance, topology::Component component) override {
    add(SubmitComponentRecord{std::move(checkID), std::move(instance), std::move(component)});
  }
  void SubmitDelete(check::ID checkID, topology::Instance instance, std::string topologyElementID) override {
    add(SubmitDeleteRecord{std::move(checkID), std::move(instance), std::move(topologyElementID)});
  }
  void SubmitError(check::ID /*checkID*/, util::Error /*err*/) override {
    util::MutexLock lock(mu_);
    errors_++;
  }
  void SubmitHealthCheckData(check::ID checkID, healthdata::Stream stream, healthdata::CheckData data) override {
    add(SubmitHealthCheckDataRecord{std::move(checkID), std::move(stream), std::move(data)});
  }
  void SubmitHealthStartSnapshot(check::ID checkID, healthdata::Stream stream, int64_t intervalSeconds,
                                 int64_t expirySeconds) override {
    add(SubmitHealthStartSnapshotRecord{std::move(checkID), std::move(stream), intervalSeconds, expirySeconds});
  }
  void SubmitHealthStopSnapshot(check::ID checkID, healthdata::Stream stream) override {
    add(SubmitHealthStopSnapshotRecord{std::move(checkID), std::move(stream)});
  }
  void SubmitRawMetricsData(check::ID checkID, telemetry::RawMetrics rawMetric) override {
    add(SubmitRawMetricsDataRecord{std::move(checkID), std::move(rawMetric)});
  }
  void SubmitRelation(check::ID checkID, topology::Instance instance, topology::Relation relation) override {
    add(SubmitRelationRecord{std::move(checkID), std::move(instance), std::move(relation)});
  }
  void SubmitStartSnapshot(check::ID checkID, topology::Instance instance) override {
    add(SubmitStartSnapshotRecord{std::move(checkID), std::move(instance)});
  }
  void SubmitStopSnapshot(check::ID checkID, topology::Instance instance) override {
    add(SubmitStopSnapshotRecord{std::move(checkID), std::move(instance)});
  }

  std::vector<Submission> Submissions() const {
    util::MutexLock lock(mu_);
    return submissions_;
  }
  int Errors() const {
    util::MutexLock lock(mu_);
    return errors_;
  }
  int Shutdowns() const {
    util::MutexLock lock(mu_);
    return shutdowns_;
  }

 private:
  void add(Submission s) {
    util::MutexLock lock(mu_);
    submissions_.push_back(std::move(s));
  }

  mutable util::Mutex mu_;
  std::vector<Submission> submissions_ GUARDED_BY(mu_);
  int errors_ GUARDED_BY(mu_) = 0;
  int shutdowns_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::batcher
