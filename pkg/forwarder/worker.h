// A worker of a domain forwarder: takes transactions from the domain's
// high- and low-priority queues (high first when both are ready), sends
// each with its own HTTP client on its own thread, and hands failed ones to
// the requeue queue without ever waiting on it. A stop cancels the attempt
// in flight.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/forwarder/blocked_endpoints.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::http {
class Client;
}

namespace kelvane::forwarder {

using TransactionChan = util::Chan<transaction::TransactionPtr>;

class Worker {
 public:
  using ClientFactory = std::function<std::shared_ptr<http::Client>()>;

  Worker(ClientFactory newHTTPClient, std::shared_ptr<TransactionChan> highPrio,
         std::shared_ptr<TransactionChan> lowPrio, std::shared_ptr<TransactionChan> requeueChan,
         std::shared_ptr<blockedEndpoints> blockedList);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker's loop on a thread of its own; fails when the
  // system refuses the thread.
  [[nodiscard]] util::Error Start();
  // Asks the loop (or the attempt in flight, which is cancelled) to stop and
  // waits for it; with `purge`, then sends what is waiting in the
  // high-priority queue on the caller's thread, for at most `purgeLimit`
  // (none when zero): what a peer that never answers leaves unsent stays
  // queued (the attempt in flight goes back to the retry queue).
  void Stop(bool purge, util::Duration purgeLimit = {});
  // Asks for new connections before the next attempt; a pending request
  // absorbs further ones.
  void ScheduleConnectionReset();

  // One attempt, on the caller's thread; the error "Worker was requested to
  // stop" when a stop came before or while it ran (the attempt is then
  // cancelled).
  util::Error callProcess(const transaction::TransactionPtr& t);

  // Attempts finished so far (processed, refused by the breaker or cancelled).
  int64_t AttemptsDone() const { return attempts_.load(); }
  // Connection resets done so far.
  int64_t Resets() const { return resets_.load(); }

 private:
  void run();
  void process(const util::Context& ctx, const transaction::TransactionPtr& t);
  void requeue(const transaction::TransactionPtr& t);
  void resetConnections();

  ClientFactory newHTTPClient_;
  std::shared_ptr<http::Client> Client_;
  std::shared_ptr<TransactionChan> HighPrio_;
  std::shared_ptr<TransactionChan> LowPrio_;
  std::shared_ptr<TransactionChan> RequeueChan_;
  util::Chan<util::Signal> resetConnectionChan_{1};
  util::Chan<util::Signal> stopChan_{0};
  util::Chan<util::Signal> stopped_{0};
  std::shared_ptr<blockedEndpoints> blockedList_;
  std::thread thread_;
  // Ended by Stop: cancels the attempt in flight. Set by Start before the
  // loop runs.
  util::Context runCtx_;
  util::CancelFunc cancelRun_;
  std::atomic<int64_t> attempts_{0};
  std::atomic<int64_t> resets_{0};
};

}  // namespace kelvane::forwarder
