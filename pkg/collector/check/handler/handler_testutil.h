// Test helpers for the check handlers: a transactional batcher that records
// what it is told (and can hold its callers), and a handler that owns no
// thread and counts its Stop calls.
//
//   auto tb = std::make_shared<RecordingTransactionalBatcher>();
//   TransactionalCheckHandler h(id, {}, {}, {.manager = tm, .batcher = tb});
//   tb->Hold();                                   // the next call waits
//   util::Eventually([&] { return tb->Waiting(); });
//   tb->Release();
//   EXPECT_EQ(tb->Calls(), (std::vector<std::string>{"start check tx", "complete check tx"}));
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::check::handler {

// Records every call as one line:
//   "start <check> <tx>", "complete <check> <tx>", "clear <check>", "stop",
//   "component <check> <tx> <instance> <external ID>",
//   "relation <check> <tx> <instance> <external ID>",
//   "start_snapshot <check> <tx> <instance>", "stop_snapshot <check> <tx> <instance>",
//   "delete <check> <tx> <instance> <ID>", "health <check> <tx> <stream> <data>",
//   "health_start <check> <tx> <stream> <interval> <expiry>", "health_stop <check> <tx> <stream>",
//   "raw <check> <tx> <name> <value> <host>", "event <check> <tx> <title>"
// where an instance is "type_<type>_url_<url>" and a stream and data their
// JSON texts.
class RecordingTransactionalBatcher final : public transactional::transactionbatcher::TransactionalBatcher {
 public:
  void StartTransaction(const check::ID& checkID, const std::string& tx) override {
    add("start " + checkID + " " + tx);
  }
  void Stop() override { add("stop"); }
  void SubmitClearState(const check::ID& checkID) override { add("clear " + checkID); }
  void SubmitCompleteTransaction(const check::ID& checkID, const std::string& tx) override {
    add("complete " + checkID + " " + tx);
  }
  void SubmitComponent(const check::ID& checkID, const std::string& tx, topology::Instance instance,
                       topology::Component component) override {
    add(util::Sprintf("component %s %s %s %s", checkID, tx, instance.String(), component.ExternalID));
  }
  void SubmitDelete(const check::ID& checkID, const std::string& tx, topology::Instance instance,
                    std::string deleteID) override {
    add(util::Sprintf("delete %s %s %s %s", checkID, tx, instance.String(), deleteID));
  }
  void SubmitEvent(const check::ID& checkID, const std::string& tx, metrics::Event event) override {
    add(util::Sprintf("event %s %s %s", checkID, tx, event.Title));
  }
  void SubmitHealthCheckData(const check::ID& checkID, const std::string& tx, healthdata::Stream stream,
                             healthdata::CheckData data) override {
    add(util::Sprintf("health %s %s %s %s", checkID, tx, stream.String(), data.JSONString()));
  }
  void SubmitHealthStartSnapshot(const check::ID& checkID, const std::string& tx, healthdata::Stream stream,
                                 int64_t intervalSeconds, int64_t expirySeconds) override {
    add(util::Sprintf("health_start %s %s %s %d %d", checkID, tx, stream.String(), intervalSeconds, expirySeconds));
  }
  void SubmitHealthStopSnapshot(const check::ID& checkID, const std::string& tx, healthdata::Stream stream) override {
    add(util::Sprintf("health_stop %s %s %s", checkID, tx, stream.String()));
  }
  void SubmitRawMetricsData(const check::ID& checkID, const std::string& tx, telemetry::RawMetrics m) override {
    add(util::Sprintf("raw %s %s %s %v %s", checkID, tx, m.Name, m.Value, m.HostName));
  }
  void SubmitRelation(const check::ID& checkID, const std::string& tx, topology::Instance instance,
                      topology::Relation relation) override {
    add(util::Sprintf("relation %s %s %s %s", checkID, tx, instance.String(), relation.ExternalID));
  }
  void SubmitStartSnapshot(const check::ID& checkID, const std::string& tx, topology::Instance instance) override {
    add(util::Sprintf("start_snapshot %s %s %s", checkID, tx, instance.String()));
  }
  void SubmitStopSnapshot(const check::ID& checkID, const std::string& tx, topology::Instance instance) override {
    add(util::Sprintf("stop_snapshot %s %s %s", checkID, tx, instance.String()));
  }

  std::vector<std::string> Calls() const EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return calls_;
  }
  size_t Count() const EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return calls_.size();
  }
  // The next calls wait, unrecorded, until Release.
  void Hold() EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    held_ = true;
  }
  void Release() EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    held_ = false;
    cv_.NotifyAll();
  }
  // Whether a call waits in Hold.
  bool Waiting() const EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return waiting_ > 0;
  }

 private:
  void add(std::string call) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    waiting_++;
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !held_; });
    waiting_--;
    calls_.push_back(std::move(call));
  }

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

// A handler that runs nothing of its own: submissions are ignored, Stop is
// counted.
class CountingCheckHandler final : public CheckHandlerBase {
 public:
  using CheckHandlerBase::CheckHandlerBase;

  void DiscardTransaction(std::string) override {}
  std::string GetState(std::string_view) override { return "{}"; }
  std::string Name() const override { return "CountingCheckHandler"; }
  void SetState(std::string_view, std::string_view) override {}
  void SetTransactionState(std::string, std::string) override {}
  std::string StartTransaction() override { return ""; }
  void StopTransaction() override {}
  void SubmitComplete() override {}
  void SubmitComponent(topology::Instance, topology::Component) override {}
  void SubmitDelete(topology::Instance, std::string) override {}
  void SubmitEvent(metrics::Event) override {}
  void SubmitHealthCheckData(healthdata::Stream, healthdata::CheckData) override {}
  void SubmitHealthStartSnapshot(healthdata::Stream, int64_t, int64_t) override {}
  void SubmitHealthStopSnapshot(healthdata::Stream) override {}
  void SubmitRawMetricsData(telemetry::RawMetrics) override {}
  void SubmitRelation(topology::Instance, topology::Relation) override {}
  void SubmitStartSnapshot(topology::Instance) override {}
  void SubmitStopSnapshot(topology::Instance) override {}
  void Stop() override { stops_++; }

  int Stops() const { return stops_.load(); }

 private:
  std::atomic<int> stops_{0};
};

}  // namespace kelvane::collector::check::handler
