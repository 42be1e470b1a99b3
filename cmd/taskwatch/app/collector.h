// The collector: the checks' interface, one task per enabled check on its
// interval, one bounded result queue, and the poster task that posts each
// run's messages to every endpoint, hands raw metrics to the batcher,
// completes the check there, polls "/features" until the receiver answers
// and emits the "kelvane.taskwatch.running" heartbeat.
//
//   auto c = Collector::New(cfg, CheckList());
//   (*c)->Run(exitCtx);          // returns once the exit latch is raised and its tasks ended
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/taskwatch/app/sysinfo.h"
#include "pkg/taskwatch/checks/check.h"
#include "pkg/aggregator/sender.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/taskwatch/util/features.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::taskwatch::app {
namespace util = ::kelvane::util;

using checks::Check;
using checks::CheckResult;

// The checks of this build, in check-list order (of the names in
// config::CheckNames(), those whose implementation is built in).
std::vector<std::shared_ptr<Check>> CheckList();

// One element of the result queue.
struct QueuedResult {
  std::shared_ptr<Check> check;
  util::Error err;
  std::shared_ptr<CheckResult> payload;  // null: the run produced nothing
  std::string endpoint;
  std::chrono::system_clock::time_point timestamp;
};

// A bounded FIFO whose take moves a waiting producer's result into the
// freed place in the same step, so that the taker sees the queue still at
// capacity when a producer was waiting.
class ResultQueue {
 public:
  explicit ResultQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Blocks while full; false once closed.
  bool Put(QueuedResult r) EXCLUDES(mu_);
  struct Taken {
    QueuedResult result;
    bool fullAfter = false;  // the queue is at capacity after this take
  };
  // The oldest result, or nothing at the deadline or once closed.
  std::optional<Taken> TakeUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // The oldest result at once, or nothing.
  std::optional<QueuedResult> TryTake() EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  size_t WaitingProducers() const EXCLUDES(mu_);
  size_t capacity() const { return capacity_; }
  void Close() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);

 private:
  struct Waiting {
    QueuedResult result;
    bool admitted = false;
  };
  void AdmitOne() REQUIRES(mu_);

  const size_t capacity_;
  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::deque<QueuedResult> items_ GUARDED_BY(mu_);
  std::deque<Waiting*> waiting_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class Collector {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Collector>, util::Error> New(
      const config::AgentConfig& cfg, std::vector<std::shared_ptr<Check>> checks);
  ~Collector();

  // Starts the tasks, waits for the exit latch, ends and joins the tasks,
  // commits its sender and returns.
  void Run(const util::Context& exit);

  // The current feature set (never null).
  std::shared_ptr<const taskwatch::util::Features> features() const EXCLUDES(featuresMu_);

  // One run of `check` (the check tasks' work; tests call it directly).
  void RunCheck(const std::shared_ptr<Check>& check) EXCLUDES(featuresMu_);
  // Handles one taken result (the poster task's work).
  void HandleResult(ResultQueue::Taken taken) EXCLUDES(featuresMu_);

  ResultQueue& queue() { return queue_; }
  taskwatch::util::Poster& poster() { return *poster_; }

 private:
  Collector(const config::AgentConfig& cfg, std::vector<std::shared_ptr<Check>> checks);
  void CheckTask(const std::shared_ptr<Check>& check, const util::Context& exit);
  void PosterTask(const util::Context& exit);
  // True when the poll gave a feature set (polling then ends).
  bool PollFeatures() EXCLUDES(featuresMu_);
  void Heartbeat();

  const config::AgentConfig& cfg_;
  std::vector<std::shared_ptr<Check>> enabledChecks_;
  ResultQueue queue_;
  std::unique_ptr<taskwatch::util::Poster> poster_;
  std::atomic<int32_t> groupID_;
  std::atomic<int32_t> runCounter_{0};
  mutable util::Mutex featuresMu_;
  std::shared_ptr<const taskwatch::util::Features> features_ GUARDED_BY(featuresMu_);
  bool featuresPolled_ GUARDED_BY(featuresMu_) = false;  // the receiver answered: no more polls
  std::vector<std::thread> tasks_;
};

}  // namespace kelvane::taskwatch::app
