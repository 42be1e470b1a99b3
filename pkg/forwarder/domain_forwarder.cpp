#include "pkg/forwarder/domain_forwarder.h"

#include <algorithm>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/forwarder_expvars.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/forwarder/worker_impl.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::forwarder {

std::shared_ptr<http::Client> newHTTPClient() {
  const int64_t timeout = config::Global().GetInt("forwarder_timeout");
  return std::make_shared<http::Client>(http::CreateHTTPTransport(),
                                        std::chrono::seconds(std::max<int64_t>(timeout, 0)));
}

domainForwarder::domainForwarder(std::string d, std::shared_ptr<retry::TransactionRetryQueue> q, int workers_,
                                 util::Duration resetInterval,
                                 std::shared_ptr<const transaction::TransactionPrioritySorter> sorter,
                                 std::shared_ptr<blockedEndpoints> blocked, util::Clock& clock)
    : domain_(std::move(d)),
      numberOfWorkers_(workers_),
      retryQueue_(std::move(q)),
      connectionResetInterval_(resetInterval),
      transactionPrioritySorter_(std::move(sorter)),
      blockedList_(std::move(blocked)),
      clock_(clock) {
  GetForwarderCounters();
}

domainForwarder::~domainForwarder() {
  if (State() == kStarted) Stop(false);
}

uint32_t domainForwarder::State() const {
  util::MutexLock lock(mu_);
  return internalState_.load();
}

namespace {
size_t capacity(const char* key) {
  // 0 is a hand-over queue; the slots of a queue are allocated at once.
  return static_cast<size_t>(BoundedSetting(config::Global(), key, 0, kMaxQueueCapacity));
}

// A thread the system refused: logged and counted; the forwarder goes on
// with what it has.
util::Error threadRefused(util::Error err) {
  GetForwarderCounters().ThreadStartErrors->Add(1);
  log::Errorf("Forwarder: %v", err);
  return err;
}
}  // namespace

util::Error domainForwarder::Start() {
  util::MutexLock lock(mu_);
  if (internalState_.load() == kStarted) return util::Error("the forwarder is already started");
  auto high = std::make_shared<TransactionChan>(capacity("forwarder_high_prio_buffer_size"));
  auto low = std::make_shared<TransactionChan>(capacity("forwarder_low_prio_buffer_size"));
  auto requeued = std::make_shared<TransactionChan>(capacity("forwarder_requeue_buffer_size"));
  {
    util::MutexLock ql(qmu_);
    highPrio_ = high;
    lowPrio_ = low;
    requeuedTransaction_ = requeued;
  }
  stopRetry_ = std::make_unique<util::Chan<util::Signal>>(0);
  workers_.clear();
  // What cannot start is logged and counted; transactions then wait in the
  // queues and the retry queue (in memory or on disk) for a later start.
  util::Error firstErr;
  std::vector<Worker*> runWorkers;
  for (int i = 0; i < numberOfWorkers_; i++) {
    auto w = std::make_unique<Worker>(newHTTPClient, high, low, requeued, blockedList_);
    if (util::Error err = w->Start()) {
      if (!firstErr) firstErr = threadRefused(err);
      break;
    }
    runWorkers.push_back(w.get());
    workers_.push_back(std::move(w));
  }
  auto retry = StartThread("fwd-retry", "forwarder retry loop",
                           [this, stop = stopRetry_.get(), requeued] { handleFailedTransactions(*stop, *requeued); });
  if (retry) {
    retryThread_ = std::move(*retry);
  } else if (!firstErr) {
    firstErr = threadRefused(retry.error());
  }
  if (connectionResetInterval_ > util::Duration::zero() && !runWorkers.empty()) {
    resetTask_ = util::Timers().Every(clock_, connectionResetInterval_,
                                      [this, runWorkers] { scheduleResets(runWorkers); });
  }
  internalState_.store(kStarted);
  return firstErr;
}

void domainForwarder::Stop(bool purge, util::Duration purgeLimit) {
  util::MutexLock lock(mu_);
  if (internalState_.load() == kStopped) {
    log::Warnf("the forwarder is already stopped");
    return;
  }
  resetTask_.Stop();
  if (retryThread_.joinable()) {
    stopRetry_->Send(util::Signal{});
    retryThread_.join();
  }

  for (auto& w : workers_) {
    w->Stop(purge, purgeLimit);
    pastAttempts_ += w->AttemptsDone();
    pastResets_ += w->Resets();
  }
  workers_.clear();

  std::shared_ptr<TransactionChan> h, l, r;
  {
    util::MutexLock ql(qmu_);
    h = highPrio_;
    l = lowPrio_;
    r = requeuedTransaction_;
  }
  // Close first: a submitter that still holds the queue then falls back to
  // the retry queue instead of leaving a transaction behind.
  h->Close();
  l->Close();
  r->Close();
  if (retryQueue_ && retryQueue_->HasDiskStorage()) {
    // With storage on disk nothing in memory is lost at stop: what waits in
    // the queues joins the retry queue, which writes everything to disk.
    for (auto* q : {r.get(), l.get(), h.get()}) {
      while (auto t = q->TryRecv()) addToTransactionRetryQueue(*t);
    }
    if (auto err = retryQueue_->FlushToDisk()) {
      log::Errorf("Error when storing the retry queue on disk: %v", err);
    }
  }
  log::Infof("domainForwarder stopped");
  internalState_.store(kStopped);
}

void domainForwarder::sendHTTPTransactions(const transaction::TransactionPtr& t) {
  std::shared_ptr<TransactionChan> h;
  {
    util::MutexLock lock(qmu_);
    h = highPrio_;
  }
  if (h && h->TrySend(t)) return;
  addToTransactionRetryQueue(t);
  ForwarderCounters& c = GetForwarderCounters();
  c.HighPriorityQueueFull->Add(1);
  c.tlmHighPrioQueueFull->Inc({domain_, t->GetEndpointName()});
  log::Debugf(
      "Adding the transaction to the retry queue because the forwarder input queue for %s is full; consider "
      "increasing forwarder_num_workers",
      domain_);
}

int domainForwarder::addToTransactionRetryQueue(const transaction::TransactionPtr& t) {
  auto [dropped, err] = retryQueue_->Add(t);
  if (err) log::Errorf("Error when adding a transaction to the retry queue: %v", err);
  if (dropped > 0) {
    transaction::Counters& tc = transaction::GetCounters();
    tc.DroppedByEndpoint->Add(t->GetEndpointName(), dropped);
    tc.Dropped->Add(dropped);
    tc.tlmTxDropped->Inc({domain_, t->GetEndpointName()});
  }
  return dropped;
}

void domainForwarder::updateRetryQueueSize() {
  const int n = retryQueue_->GetTransactionCount();
  ForwarderCounters& c = GetForwarderCounters();
  c.RetryQueueSize->Set(n);
  c.tlmRetryQueueSize->Set(n, {domain_});
}

void domainForwarder::requeueTransaction(const transaction::TransactionPtr& t) {
  addToTransactionRetryQueue(t);
  ForwarderCounters& c = GetForwarderCounters();
  c.RequeuedByEndpoint->Add(t->GetEndpointName(), 1);
  c.Requeued->Add(1);
  updateRetryQueueSize();
  requeuesTaken_++;
}

void domainForwarder::handleFailedTransactions(util::Chan<util::Signal>& stop, TransactionChan& requeued) {
  util::Ticker ticker = clock_.NewTicker(kRetryInterval);
  while (true) {
    bool done = false;
    util::Select()
        .Recv(stop, [&] { done = true; })
        .Recv(requeued,
              [&](std::optional<transaction::TransactionPtr> t) {
                if (t) requeueTransaction(*t);
              })
        .Recv(ticker.C(), [&] { retryTransactions(); })
        .Wait();
    if (done) break;
  }
  ticker.Stop();
}

void domainForwarder::retryTransactions() {
  int32_t expected = 0;
  if (!isRetrying_.compare_exchange_strong(expected, 1)) {
    log::Errorf(
        "The forwarder is still retrying Transaction: this should never happens, you might want to lower the "
        "'forwarder_retry_queue_payloads_max_size'");
    return;
  }
  struct Reset {
    std::atomic<int32_t>& flag;
    ~Reset() { flag.store(0); }
  } reset{isRetrying_};

  std::vector<transaction::TransactionPtr> transactions;
  auto got = retryQueue_->ExtractTransactions();
  if (got) {
    transactions = std::move(*got);
  } else {
    log::Errorf("Error when getting transactions from the retry queue %v", got.error());
  }
  transactionPrioritySorter_->Sort(transactions);

  std::shared_ptr<TransactionChan> low;
  {
    util::MutexLock lock(qmu_);
    low = lowPrio_;
  }
  ForwarderCounters& c = GetForwarderCounters();
  int droppedRetryQueueFull = 0;
  int droppedWorkerBusy = 0;
  for (const auto& t : transactions) {
    const std::string name = t->GetEndpointName();
    if (blockedList_->isBlock(t->GetTarget())) {
      droppedRetryQueueFull += addToTransactionRetryQueue(t);
      c.Requeued->Add(1);
      c.tlmRequeued->Inc({domain_, name});
      continue;
    }
    if (low && low->TrySend(t)) {
      c.RetriedByEndpoint->Add(name, 1);
      c.Retried->Add(1);
      c.tlmRetries->Inc({domain_, name});
    } else {
      droppedWorkerBusy += addToTransactionRetryQueue(t);
      c.tlmRequeued->Inc({domain_, name});
    }
  }
  updateRetryQueueSize();
  if (droppedRetryQueueFull + droppedWorkerBusy > 0) {
    log::Errorf(
        "Dropped %d transactions in this retry attempt:%d for exceeding the retry queue payloads size limit of %d, %d "
        "because the workers are too busy",
        droppedRetryQueueFull + droppedWorkerBusy, droppedRetryQueueFull, retryQueue_->GetMaxMemSizeInBytes(),
        droppedWorkerBusy);
  }
  retryPasses_++;
}

void domainForwarder::scheduleResets(const std::vector<Worker*>& runWorkers) {
  log::Debugf("Scheduling reset of connections used for domain: %q", domain_);
  for (Worker* w : runWorkers) w->ScheduleConnectionReset();
}

void domainForwarder::ScheduleConnectionResets() {
  util::MutexLock lock(mu_);
  std::vector<Worker*> runWorkers;
  for (auto& w : workers_) runWorkers.push_back(w.get());
  scheduleResets(runWorkers);
}

int64_t domainForwarder::AttemptsDone() const {
  util::MutexLock lock(mu_);
  int64_t n = pastAttempts_.load();
  for (const auto& w : workers_) n += w->AttemptsDone();
  return n;
}

int64_t domainForwarder::ConnectionResets() const {
  util::MutexLock lock(mu_);
  int64_t n = pastResets_.load();
  for (const auto& w : workers_) n += w->Resets();
  return n;
}

}  // namespace kelvane::forwarder
