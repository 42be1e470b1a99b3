/*
 * Polls a value at a fixed interval into a ring of buckets and averages the filled ones on demand.
 * Start hands a repeating task to the shared timer service; each tick polls, overwrites the oldest
 * bucket once the ring is full, and then calls the update function. stateChangeLock_ covers the
 * lifecycle flags and bucketsLock_ the ring, and neither is held while a callback runs, so a
 * callback can call back into the window.
 */
#include "pkg/util/stats/sliding_window.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "pkg/util/log/log.h"
#include "pkg/util/timer_service.h"

namespace kelvane::stats {
namespace {

class slidingWindow final : public SlidingWindow {
 public:
  // Relies on the checks in NewSlidingWindowWithClock: the interval is not zero and divides the
  // window exactly, so 60 s / 15 s gives 4 buckets. numBuckets_ is declared before buckets_ and is
  // therefore set before it sizes the vector. The clock is held by reference and must outlive the
  // window.
  slidingWindow(util::Duration windowSize, util::Duration pollingInterval, util::Clock& clock)
      : numBuckets_(static_cast<size_t>(windowSize / pollingInterval)),
        buckets_(numBuckets_, 0.0),
        pollingInterval_(pollingInterval),
        windowSize_(windowSize),
        clock_(clock) {}

  // The flag goes up first, so a tick that starts now returns early; the task is then stopped
  // before the members its callback uses go away.
  ~slidingWindow() override {
    StopTask();
    task_.Stop();
  }

  double Average() override {
    {
      std::shared_lock<std::shared_mutex> lk(stateChangeLock_);
      if (!initialized_) {
        lk.unlock();
        log::Warn("Attempting to use SlidingWindow.Average() without initializing it!");
        return 0;
      }
    }
    std::shared_lock<std::shared_mutex> lk(bucketsLock_);
    // Before the first poll there is nothing to divide by.
    if (numBucketsUsed_ == 0) return 0;
    double sum = 0;
    // Until the ring is full only the first numBucketsUsed_ buckets hold polls: after 1 and 3 the
    // sum 4 is divided by 2, not by 4.
    for (size_t i = 0; i < numBucketsUsed_; ++i) sum += buckets_[i];
    return sum / static_cast<double>(numBucketsUsed_);
  }

  util::Error Start(PollingFunc polling, StatsUpdateFunc update) override {
    std::unique_lock<std::shared_mutex> lk(stateChangeLock_);
    if (initialized_) return util::Error("SlidingWindow already initialized");
    // This refusal leaves initialized_ false, so a later Start can still succeed.
    if (!polling) return util::Error("SlidingWindow pollingFunc must not be nil");
    pollingFunc_ = std::move(polling);
    statsUpdateFunc_ = std::move(update);
    task_ = util::Timers().Every(clock_, pollingInterval_, [this] { OnTick(); });
    initialized_ = true;
    return {};
  }

  void Stop() override {
    {
      std::shared_lock<std::shared_mutex> lk(stateChangeLock_);
      if (!initialized_) {
        lk.unlock();
        log::Warn("Attempting to use SlidingWindow.Stop() without initializting it!");
        return;
      }
    }
    StopTask();
    // Waits for a poll in progress, unless the update function stops the
    // window from inside the poll.
    task_.Stop();
  }

  util::Duration WindowSize() override { return windowSize_; }

 private:
  void StopTask() {
    std::unique_lock<std::shared_mutex> lk(stateChangeLock_);
    if (!initialized_ || stopped_) return;
    stopped_ = true;
  }

  bool Stopped() {
    std::shared_lock<std::shared_mutex> lk(stateChangeLock_);
    return stopped_;
  }

  void OnTick() {
    if (Stopped()) return;
    double value = pollingFunc_();
    {
      std::unique_lock<std::shared_mutex> lk(bucketsLock_);
      buckets_[bucketIdx_] = value;
      if (numBucketsUsed_ < numBuckets_) ++numBucketsUsed_;
      // With 4 buckets the index runs 0, 1, 2, 3, 0, so the fifth poll replaces the first.
      bucketIdx_ = (bucketIdx_ + 1) % numBuckets_;
    }
    // Asked again because Stop may have come during the poll; the value is then kept but not
    // announced.
    if (statsUpdateFunc_ && !Stopped()) statsUpdateFunc_(*this);
  }

  // Guarded by bucketsLock_.
  std::shared_mutex bucketsLock_;
  size_t bucketIdx_ = 0;
  const size_t numBuckets_;
  size_t numBucketsUsed_ = 0;
  std::vector<double> buckets_;

  // Guarded by stateChangeLock_ (the functions are set before the task
  // starts and read by it only).
  std::shared_mutex stateChangeLock_;
  bool initialized_ = false;
  bool stopped_ = false;
  PollingFunc pollingFunc_;
  StatsUpdateFunc statsUpdateFunc_;

  const util::Duration pollingInterval_;
  const util::Duration windowSize_;
  util::Clock& clock_;

  // Declared last, so it is destroyed before the other members.
  util::TimerTask task_;  // on the shared timer service
};

}  // namespace

std::expected<std::unique_ptr<SlidingWindow>, util::Error> NewSlidingWindowWithClock(util::Duration windowSize,
                                                                                      util::Duration pollingInterval,
                                                                                      util::Clock& clock) {
  using util::Duration;
  if (windowSize == Duration::zero()) return std::unexpected(util::Error("SlidingWindow windowSize cannot be 0"));
  if (pollingInterval == Duration::zero()) {
    return std::unexpected(util::Error("SlidingWindow pollingInterval cannot be 0"));
  }
  if (windowSize < Duration::zero()) {
    return std::unexpected(util::Error("SlidingWindow windowSize cannot be negative"));
  }
  if (pollingInterval < Duration::zero()) {
    return std::unexpected(util::Error("SlidingWindow pollingInterval cannot be negative"));
  }
  if (windowSize < pollingInterval) {
    return std::unexpected(util::Error("SlidingWindow windowSize cannot be smaller than polling interval"));
  }
  // The divisor is known not to be zero here. 60 s % 25 s leaves 10 s and is refused.
  if (windowSize % pollingInterval != Duration::zero()) {
    return std::unexpected(util::Error("SlidingWindow windowSize must be a multiple of polling interval"));
  }
  return std::make_unique<slidingWindow>(windowSize, pollingInterval, clock);
}

}  // namespace kelvane::stats
