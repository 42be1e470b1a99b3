// One destination domain of the forwarder: three bounded queues (new
// transactions at high priority, retried ones at low priority, failed
// attempts waiting for the retry task), a fixed number of workers, the
// retry task that every 5 seconds moves the domain's retry queue back to
// the workers, and optionally a task that makes the workers renew their
// connections. Every hand-over is a try-put with a fallback: nothing here
// waits on a full queue.
//
// Locks: mu_ serialises Start and Stop and guards the workers and tasks;
// qmu_, taken after it, guards the queue pointers only, never a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/forwarder/blocked_endpoints.h"
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/forwarder/worker.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"

namespace kelvane::forwarder {

inline constexpr uint32_t kStopped = 0;
inline constexpr uint32_t kStarted = 1;

// The retry task's period.
inline constexpr util::Duration kRetryInterval = std::chrono::seconds(5);

class domainForwarder {
 public:
  domainForwarder(std::string domain, std::shared_ptr<retry::TransactionRetryQueue> retryQueue, int numberOfWorkers,
                  util::Duration connectionResetInterval,
                  std::shared_ptr<const transaction::TransactionPrioritySorter> transactionPrioritySorter,
                  std::shared_ptr<blockedEndpoints> blockedList, util::Clock& clock = util::RealClock());
  ~domainForwarder();
  domainForwarder(const domainForwarder&) = delete;
  domainForwarder& operator=(const domainForwarder&) = delete;

  util::Error Start() EXCLUDES(mu_);
  // Stops the tasks and the workers; with `purge` the transactions waiting
  // in the high-priority queue are sent first, for at most `purgeLimit`
  // (none when zero); with storage on disk, what is left is written there.
  void Stop(bool purge, util::Duration purgeLimit = {}) EXCLUDES(mu_);
  uint32_t State() const EXCLUDES(mu_);

  // Never blocks: the high-priority queue when it has room, else the retry
  // queue.
  void sendHTTPTransactions(const transaction::TransactionPtr& t) EXCLUDES(qmu_);

  // For tests and the status page.
  const std::string& Domain() const { return domain_; }
  const std::shared_ptr<retry::TransactionRetryQueue>& RetryQueue() const { return retryQueue_; }
  const std::shared_ptr<blockedEndpoints>& BlockedList() const { return blockedList_; }
  // Retry passes completed and attempts finished by all workers so far.
  int64_t RetryPasses() const { return retryPasses_.load(); }
  int64_t RequeuesTaken() const { return requeuesTaken_.load(); }
  int64_t AttemptsDone() const EXCLUDES(mu_);
  void ScheduleConnectionResets() EXCLUDES(mu_);
  int64_t ConnectionResets() const EXCLUDES(mu_);

  // One retry pass (also run by the retry task at each tick).
  void retryTransactions() EXCLUDES(qmu_);

 private:
  // The tasks get the channels and workers of the run that started them:
  // Stop joins the tasks before it lets go of any of them.
  void handleFailedTransactions(util::Chan<util::Signal>& stop, TransactionChan& requeued);
  void scheduleResets(const std::vector<Worker*>& runWorkers);
  int addToTransactionRetryQueue(const transaction::TransactionPtr& t);
  void requeueTransaction(const transaction::TransactionPtr& t);
  void updateRetryQueueSize();

  std::atomic<int32_t> isRetrying_{0};
  const std::string domain_;
  const int numberOfWorkers_;
  mutable util::Mutex mu_ ACQUIRED_BEFORE(qmu_);
  // The queues are replaced at each Start.
  mutable util::Mutex qmu_;
  std::shared_ptr<TransactionChan> highPrio_ GUARDED_BY(qmu_);
  std::shared_ptr<TransactionChan> lowPrio_ GUARDED_BY(qmu_);
  std::shared_ptr<TransactionChan> requeuedTransaction_ GUARDED_BY(qmu_);
  std::unique_ptr<util::Chan<util::Signal>> stopRetry_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::thread retryThread_ GUARDED_BY(mu_);
  // The connection resets, on the shared timer service.
  util::TimerTask resetTask_ GUARDED_BY(mu_);
  const std::shared_ptr<retry::TransactionRetryQueue> retryQueue_;
  const util::Duration connectionResetInterval_;
  std::atomic<uint32_t> internalState_{kStopped};
  const std::shared_ptr<const transaction::TransactionPrioritySorter> transactionPrioritySorter_;
  const std::shared_ptr<blockedEndpoints> blockedList_;
  util::Clock& clock_;
  std::atomic<int64_t> retryPasses_{0};
  std::atomic<int64_t> requeuesTaken_{0};
  std::atomic<int64_t> pastAttempts_{0};
  std::atomic<int64_t> pastResets_{0};
};

// A client over a new transport from the shared settings, with the
// request timeout forwarder_timeout seconds.
std::shared_ptr<http::Client> newHTTPClient();

}  // namespace kelvane::forwarder
