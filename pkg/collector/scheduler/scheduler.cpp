/*
 * Sorts checks by interval into job queues, one per distinct interval, and keeps a map from check
 * ID to queue for cancelling and for lookups by the queue tasks. A queue starts as soon as its
 * first check is entered, even before Run; checks with a zero interval bypass the queues and are
 * handed over once by a thread of their own. `mu_` serializes changes and is held while queues are
 * stopped, so the queue tasks and the status readers use the narrower `checkToQueueMutex_` and
 * `queuesMu_` instead.
 */
#include "pkg/collector/scheduler/scheduler.h"

#include <chrono>

#include "pkg/collector/scheduler/job.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::scheduler {

namespace {

// One set of statistics for the whole process, shared by all schedulers. When a telemetry metric
// cannot be created a no-op one takes its place, so callers need no null test.
struct Published {
  std::shared_ptr<expvar::Map> stats = std::make_shared<expvar::Map>();
  std::shared_ptr<telemetry::Gauge> checksEntered;
  std::shared_ptr<telemetry::Counter> queuesCount;

  Published() {
    stats->Add("QueuesCount", 0);
    stats->Add("ChecksEntered", 0);
    if (auto err = expvar::Publish("scheduler", stats)) log::Warnf("%v", err);
    checksEntered = telemetry::NewGauge("scheduler", "checks_entered", {"check_name"},
                                        "How many checks are currently tracked by the scheduler")
                        .value_or(telemetry::NoOpGauge());
    queuesCount = telemetry::NewCounter("scheduler", "queues_count", {}, "How many queues were opened")
                      .value_or(telemetry::NoOpCounter());
  }
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

util::Duration MinAllowedInterval() { return std::chrono::seconds(1); }

Scheduler::Scheduler(util::Chan<check::CheckPtr>* checksPipe, util::Clock& clock)
    : checksPipe_(checksPipe), clock_(clock) {
  published();
}

// Shared ownership matters: publishQueues takes a weak pointer to the scheduler, which would be
// empty for one not held by a shared_ptr.
SchedulerPtr NewScheduler(util::Chan<check::CheckPtr>* checksPipe, util::Clock& clock) {
  return std::make_shared<Scheduler>(checksPipe, clock);
}

Scheduler::~Scheduler() {
  Stop();
  // Queues started by Enter while the loop never ran, and one-time
  // hand-overs still pending, end here.
  cancelOneTime_.Close();
  {
    std::lock_guard lk(oneTimeMu_);
    for (auto& t : oneTimeTasks_) {
      if (t.joinable()) t.join();
    }
  }
  std::lock_guard lk(mu_);
  for (auto& [_, q] : jobQueues_) {
    if (q->running) {
      q->stopAndWait();
      q->running = false;
    }
  }
}

// Zero means run once; other intervals below one second, such as 500 ms, are refused, while 1 s
// itself is accepted. Checks with equal intervals share a queue: two at 15 s and one at 30 s make
// two queues.
util::Error Scheduler::Enter(check::CheckPtr c) {
  const util::Duration interval = c->Interval();
  if (interval == util::Duration::zero()) {
    enqueueOnce(std::move(c));
    return {};
  }
  if (interval < MinAllowedInterval()) {
    return util::Errorf("Schedule interval must be greater than %v or 0", MinAllowedInterval());
  }
  log::Infof("Scheduling check %v with an interval of %v", c->String(), interval);

  std::lock_guard lk(mu_);
  auto& p = published();
  auto it = jobQueues_.find(interval);
  if (it == jobQueues_.end()) {
    auto q = std::make_unique<jobQueue>(interval, clock_);
    {
      // Writers of `jobQueues_` hold both `mu_` and `queuesMu_`, so holding either one is enough
      // to read it.
      std::unique_lock qlk(queuesMu_);
      it = jobQueues_.emplace(interval, std::move(q)).first;
    }
    startQueue(*it->second);
    if (c->IsTelemetryEnabled()) p.queuesCount->Inc();
    p.stats->Add("QueuesCount", 1);
  }
  it->second->addJob(c);
  {
    // The map entry comes after the bucket entry. A tick that falls between the two finds the
    // check not yet scheduled and skips it until the ring comes round again.
    std::unique_lock wlk(checkToQueueMutex_);
    checkToQueue_[c->ID()] = it->second.get();
  }
  p.stats->Add("ChecksEntered", 1);
  if (c->IsTelemetryEnabled()) {
    const std::string name = c->String();
    tlmTrackedChecks_[c->ID()] = name;
    p.checksEntered->Inc({name});
  }
  publishQueues();
  return {};
}

void Scheduler::enqueueOnce(check::CheckPtr c) {
  log::Infof("Scheduling check %v for one-time execution", c->String());
  {
    std::lock_guard lk(oneTimeMu_);
    // A separate thread keeps Enter from blocking when the runner's queue is full. The handle is
    // kept because the thread uses this scheduler and must be joined before it goes away; closing
    // `cancelOneTime_` ends the wait.
    oneTimeTasks_.push_back(util::StartThread("sched-once", [this, c = std::move(c)]() mutable {
      util::Select().Send(*checksPipe_, std::move(c), [] {}).Recv(cancelOneTime_, [] {}).Wait();
    }));
  }
  published().stats->Add("ChecksEntered", 1);
}

util::Error Scheduler::Cancel(const check::ID& id) {
  std::lock_guard lk(mu_);
  // Held across both removals, so a queue task asking IsCheckScheduled waits and then sees the
  // check gone. An unknown ID is not an error; if the queue does not hold the check, the map and
  // the statistics stay as they were.
  std::unique_lock wlk(checkToQueueMutex_);
  log::Infof("Unscheduling check %s", id);
  auto it = checkToQueue_.find(id);
  if (it == checkToQueue_.end()) return {};
  if (auto err = it->second->removeJob(id)) {
    return util::Errorf("unable to remove the Job from the queue: %s", err);
  }
  checkToQueue_.erase(it);
  auto& p = published();
  p.stats->Add("ChecksEntered", -1);
  // The gauge must go down under the same name it went up with, and only the ID is known here,
  // hence the stored name.
  if (auto t = tlmTrackedChecks_.find(id); t != tlmTrackedChecks_.end()) {
    p.checksEntered->Dec({t->second});
    tlmTrackedChecks_.erase(t);
  }
  publishQueues();
  return {};
}

// Must not take `mu_`: stopQueues holds that while it waits for a queue task, and the task may be
// in this call.
bool Scheduler::IsCheckScheduled(const check::ID& id) const {
  std::shared_lock lk(checkToQueueMutex_);
  return checkToQueue_.contains(id);
}

void Scheduler::startQueue(jobQueue& q) {
  if (!q.running) {
    q.start(this);
    q.running = true;
  }
}

void Scheduler::startQueues() {
  std::lock_guard lk(mu_);
  for (auto& [_, q] : jobQueues_) startQueue(*q);
}

void Scheduler::stopQueues() {
  std::lock_guard lk(mu_);
  log::Debugf("Stopping %v queue(s)", jobQueues_.size());
  for (auto& [_, q] : jobQueues_) {
    if (q->running) {
      q->stopAndWait();
      log::Debugf("Stopped queue %v", q->interval());
      q->running = false;
    }
  }
}

void Scheduler::Run() {
  if (running_.load() == 1) {
    log::Debugf("Scheduler is already running");
    return;
  }
  // Queues that Enter has already started are left alone by startQueue, so a first Run adds no
  // second task to them.
  if (ran_.exchange(true)) return;  // ran and stopped: a scheduler is not restarted
  log::Debugf("Starting scheduler loop...");
  startQueues();
  running_.store(1);
}

void Scheduler::Stop() {
  uint32_t was = 1;
  // The exchange lets one caller do the shutdown. The cancel channel is closed before the joins,
  // since a one-time hand-over may be blocked on a full queue.
  if (running_.compare_exchange_strong(was, 0)) {
    cancelOneTime_.Close();
    {
      std::lock_guard lk(oneTimeMu_);
      for (auto& t : oneTimeTasks_) {
        if (t.joinable()) t.join();
      }
      oneTimeTasks_.clear();
    }
    log::Debugf("Waiting for the scheduler to shutdown");
    log::Debugf("Exited Scheduler loop, shutting down queues...");
    stopQueues();
  } else {
    log::Debugf("Scheduler is already stopped");
  }
}

std::vector<std::vector<check::ID>> Scheduler::BucketIDs(util::Duration interval) const {
  std::shared_lock lk(queuesMu_);
  auto it = jobQueues_.find(interval);
  if (it == jobQueues_.end()) return {};
  return it->second->bucketIDs();
}

std::string Scheduler::QueuesJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginArray();
  std::shared_lock lk(queuesMu_);
  for (const auto& [interval, q] : jobQueues_) {
    w.BeginObject();
    w.Field("Buckets", q->bucketCount());
    // Whole seconds only: an interval of 1.5 s is shown as 1.
    w.Field("Interval", std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    w.Field("Size", q->size());
    w.EndObject();
  }
  w.EndArray();
  if (w.Finish()) return "[]";
  return out;
}

void Scheduler::publishQueues() {
  // The published function can outlive the scheduler, so it holds no ownership and yields an empty
  // list once the scheduler is gone. It builds the JSON when called, not here.
  std::weak_ptr<const Scheduler> self = weak_from_this();
  published().stats->Set("Queues", std::make_shared<expvar::Func>([self] {
    auto s = self.lock();
    return s ? s->QueuesJSON() : std::string("[]");
  }));
}

}  // namespace kelvane::collector::scheduler
