/*
 * Spreads the checks of one interval over a ring of one-second buckets and hands one bucket per
 * tick to the runner's channel. Adding a check uses one index, which jumps by the sparse step; the
 * queue's own task walks the ring with another, one bucket at a time. The task holds its locks
 * just long enough to pick and copy a bucket, so checks can be added or removed while it waits for
 * a worker.
 */
#include "pkg/collector/scheduler/job.h"

#include <chrono>
#include <mutex>

#include "pkg/collector/scheduler/scheduler.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::scheduler {

void jobBucket::addJob(check::CheckPtr c) {
  std::unique_lock lk(mu);
  jobs.push_back(std::move(c));
}

bool jobBucket::removeJob(const check::ID& id) {
  std::unique_lock lk(mu);
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if ((*it)->ID() == id) {
      jobs.erase(it);
      return true;
    }
  }
  return false;
}

size_t jobBucket::size() const {
  std::shared_lock lk(mu);
  return jobs.size();
}

// Being coprime with n, the step visits each bucket before one repeats, and its size keeps checks
// added in a row apart in time. 15 gives 7 and 20 gives 9; 10 gives 3, because 10 / 2 - 1 = 4
// would share the factor 2. With 10 the order is 0, 3, 6, 9, 2, 5, 8, 1, 4, 7.
uint64_t SparseStep(uint64_t n) {
  if (n <= 2) return 1;
  if (n % 2 == 1) return n / 2;
  if ((n / 2) % 2 == 0) return n / 2 - 1;
  return n / 2 - 2;
}

jobQueue::jobQueue(util::Duration interval, util::Clock& clock) : interval_(interval), clock_(clock) {
  const double seconds = std::chrono::duration<double>(interval).count();
  health_ = health::RegisterLiveness(util::Sprintf("collector-queue-%vs", seconds));
  bucketTicker_ = clock_.NewTicker(std::chrono::seconds(1));
  // Fractions of a second are cut off: 15 s gives 15 buckets, 1.5 s gives one.
  uint64_t n = 1;
  if (interval > std::chrono::seconds(1)) {
    n = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  }
  for (uint64_t i = 0; i < n; ++i) buckets_.push_back(std::make_unique<jobBucket>());
  sparseStep_ = SparseStep(n);
}

jobQueue::~jobQueue() {
  if (task_.joinable()) stopAndWait();
  // Never started: nothing deregistered it. The handle is ours, so the
  // only failure ("component not registered") cannot happen.
  if (health_) (void)health::Deregister(health_);
}

void jobQueue::addJob(check::CheckPtr c) {
  std::unique_lock lk(mu_);
  buckets_[schedulingBucketIdx_]->addJob(std::move(c));
  schedulingBucketIdx_ = (schedulingBucketIdx_ + sparseStep_) % buckets_.size();
}

util::Error jobQueue::removeJob(const check::ID& id) {
  std::unique_lock lk(mu_);
  for (auto& b : buckets_) {
    if (b->removeJob(id)) return {};
  }
  return util::Errorf("check with id %s is not in this Job Queue", id);
}

size_t jobQueue::size() const {
  std::shared_lock lk(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b->size();
  return n;
}

std::vector<std::vector<check::ID>> jobQueue::bucketIDs() const {
  std::shared_lock lk(mu_);
  std::vector<std::vector<check::ID>> out;
  for (const auto& b : buckets_) {
    std::shared_lock blk(b->mu);
    std::vector<check::ID> ids;
    for (const auto& c : b->jobs) ids.push_back(c->ID());
    out.push_back(std::move(ids));
  }
  return out;
}

void jobQueue::start(Scheduler* s) {
  if (task_.joinable()) task_.join();  // a task that ended earlier
  task_ = util::StartThread("sched-queue", [this, s] { run(s); });
}

// The task's last act is a send on the unbuffered `stopped_`, so receiving must come before the
// join, or both sides would wait forever.
void jobQueue::stopAndWait() {
  if (!task_.joinable()) return;
  stop_.Send(true);
  stopped_.Recv();
  task_.join();
}

void jobQueue::run(Scheduler* s) {
  log::Debugf("Job queue is running...");
  while (process(s)) {
  }
  stopped_.Send(true);
}

bool jobQueue::process(Scheduler* s) {
  bool stopping = false;
  std::optional<util::Time> tick;
  util::Select()
      .Recv(health_.C(), [] {})
      .Recv(bucketTicker_.C(), [&](std::optional<util::Time> t) { tick = t; })
      .Recv(stop_, [&] { stopping = true; })
      .Wait();
  if (stopping) {
    (void)health::Deregister(health_);  // our own handle: always registered here
    health_ = {};
    return false;
  }
  if (!tick) return true;  // heartbeat

  const util::Time t = *tick;
  jobBucket* bucket = nullptr;
  {
    std::unique_lock lk(mu_);
    log::Tracef("Bucket ticked... current index: %v", currentBucketIdx_);
    // The zero value marks the first tick, which has no predecessor. A gap of 2.5 s is logged, one
    // of exactly 2 s is not.
    if (lastTick_ != util::Time{} && t > lastTick_ + std::chrono::seconds(2)) {
      log::Debugf("Previous bucket took over %v to schedule. Next checks will be running behind the schedule.",
                  t - lastTick_);
    }
    lastTick_ = t;
    bucket = buckets_[currentBucketIdx_].get();
  }

  // Cancel holds the scheduler's check map lock while it waits for this bucket's lock, and the
  // loop below needs that map lock, so keeping the bucket locked during the loop could deadlock.
  std::vector<check::CheckPtr> jobs;
  {
    std::shared_lock lk(bucket->mu);
    jobs = bucket->jobs;
  }
  if (log::ShouldLog(log::LogLevel::Trace)) {
    std::vector<std::string> names;
    for (const auto& c : jobs) names.push_back(c->String());
    log::Tracef("Jobs in bucket: %v", names);
  }

  for (auto& c : jobs) {
    if (!s->IsCheckScheduled(c->ID())) continue;  // cancelled after the copy
    // Room in the runner's queue (or an idle worker): no wait. Else wait for
    // a worker, or for the stop.
    if (s->checksPipe_->TrySend(c)) continue;
    bool stop = false;
    // The stop has to be heard here too, or stopAndWait would hang while the runner's queue is
    // full.
    util::Select().Send(*s->checksPipe_, c, [] {}).Recv(stop_, [&] { stop = true; }).Wait();
    if (stop) {
      (void)health::Deregister(health_);  // our own handle: always registered here
      health_ = {};
      return false;
    }
    if (health_) health_.C()->TryRecv();
  }
  if (health_) health_.C()->TryRecv();

  std::unique_lock lk(mu_);
  currentBucketIdx_ = (currentBucketIdx_ + 1) % buckets_.size();
  return true;
}

}  // namespace kelvane::collector::scheduler
