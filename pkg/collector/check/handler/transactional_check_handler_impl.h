// The transactional check handler behind handler.h, for the package and
// its tests: its messages, its task and its test hooks.
//
//   auto h = std::make_shared<handler::TransactionalCheckHandler>(
//       identifier, config, initConfig,
//       handler::TransactionalOptions{.manager = tm, .batcher = tb, .states = fakeStates});
//   std::string tx = h->StartTransaction();
//   h->SubmitComponent(instance, component);   // -> batcher, stamped (check, tx)
//   h->StopTransaction();                      // -> batcher SubmitCompleteTransaction
//   // the transaction manager's CompleteTransaction notice ends the transaction
//   h->Stop();                                 // also mid-transaction; joins the task
//
// The task handles one transaction at a time. The check's side only puts
// messages on the handler's queue (SetState and GetState excepted, which go
// to the check state storage at once); the transaction manager's notices
// arrive on the same queue, in one order with the check's messages.
//
// A submission is taken only while a transaction is open or requested
// (StartTransaction returned its ID): otherwise it is refused at once with a
// warning and counted, so that a check that submits outside transactions
// never fills the queue and waits for a transaction it cannot start. A
// message that was put for a transaction that has ended before the task
// took it is dropped, with a warning, when the next transaction meets it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::check::state {
class CheckStateAPI;
}  // namespace kelvane::collector::check::state
namespace kelvane::collector::transactional::transactionbatcher {
class TransactionalBatcher;
}  // namespace kelvane::collector::transactional::transactionbatcher

namespace kelvane::collector::check::handler {

namespace transactionmanager = transactional::transactionmanager;
namespace transactionbatcher = transactional::transactionbatcher;

// ---- Messages of the handler's queues -------------------------------------------------

// On the queue of transaction requests. `Sequence` counts the handler's
// requests from 1.
struct StartTransaction {
  check::ID CheckID;
  std::string TransactionID;
  uint64_t Sequence = 0;
};

struct StopTransaction {};
struct SubmitComplete {};
// The handler's discard request (the transaction manager's discard notice
// is transactionmanager::DiscardTransaction).
struct DiscardTransaction {
  std::string Reason;
};
struct SubmitSetTransactionState {
  std::string Key;
  std::string State;
};
struct SubmitComponent {
  topology::Instance Instance;
  topology::Component Component;
};
struct SubmitRelation {
  topology::Instance Instance;
  topology::Relation Relation;
};
struct SubmitStartSnapshot {
  topology::Instance Instance;
};
struct SubmitStopSnapshot {
  topology::Instance Instance;
};
struct SubmitDelete {
  topology::Instance Instance;
  std::string TopologyElementID;
};
struct SubmitHealthCheckData {
  healthdata::Stream Stream;
  healthdata::CheckData Data;
};
struct SubmitHealthStartSnapshot {
  healthdata::Stream Stream;
  int64_t IntervalSeconds = 0;
  int64_t ExpirySeconds = 0;
};
struct SubmitHealthStopSnapshot {
  healthdata::Stream Stream;
};
struct SubmitRawMetric {
  telemetry::RawMetrics Value;
};
struct SubmitEvent {
  metrics::Event Event;
};

using Message = std::variant<StopTransaction, SubmitComplete, DiscardTransaction, SubmitSetTransactionState,
                             SubmitComponent, SubmitRelation, SubmitStartSnapshot, SubmitStopSnapshot, SubmitDelete,
                             SubmitHealthCheckData, SubmitHealthStartSnapshot, SubmitHealthStopSnapshot,
                             SubmitRawMetric, SubmitEvent, transactionmanager::CompleteTransaction,
                             transactionmanager::DiscardTransaction, transactionmanager::EvictedTransaction>;

// One entry of the handler's transaction queue. A check's message carries
// the number of transaction requests made when it was put: it belongs to
// that transaction (or, while that one waits, to the one before it).
// Notices carry kNotice.
struct QueuedMessage {
  static constexpr uint64_t kNotice = UINT64_MAX;
  uint64_t Requests = kNotice;
  handler::Message Message;
};

// Where the check handlers and the transaction manager meet.
struct TransactionalOptions {
  // nullptr: the process-wide one, looked up at each use.
  std::shared_ptr<transactionmanager::TransactionManager> manager;
  std::shared_ptr<transactionbatcher::TransactionalBatcher> batcher;
  std::shared_ptr<state::CheckStateAPI> states;
  // Where `log_payloads` is read; nullptr: config::Global().
  const config::Config* cfg = nullptr;
};

// Capacities of the handler's queues.
inline constexpr size_t kShutdownCapacity = 1;
inline constexpr size_t kTransactionCapacity = 1;
inline constexpr size_t kCurrentTransactionCapacity = 100;

class TransactionalCheckHandler final : public CheckHandlerBase {
 public:
  // Starts the task.
  TransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier, integration::Data config,
                            integration::Data initConfig, TransactionalOptions options = {});
  // Stops the task.
  ~TransactionalCheckHandler() override;
  TransactionalCheckHandler(const TransactionalCheckHandler&) = delete;
  TransactionalCheckHandler& operator=(const TransactionalCheckHandler&) = delete;

  void DiscardTransaction(std::string reason) override;
  std::string GetState(std::string_view key) override;
  std::string Name() const override { return "TransactionalCheckHandler"; }
  void SetState(std::string_view key, std::string_view state) override;
  void SetTransactionState(std::string key, std::string state) override;
  // A random version 4 UUID, returned before the task takes the request up;
  // waits while an earlier request still waits. The empty text once the
  // handler has stopped.
  std::string StartTransaction() override EXCLUDES(startMu_);
  void StopTransaction() override;
  void SubmitComplete() override;
  void SubmitComponent(topology::Instance instance, topology::Component component) override;
  void SubmitDelete(topology::Instance instance, std::string topologyElementID) override;
  void SubmitEvent(metrics::Event event) override;
  void SubmitHealthCheckData(healthdata::Stream stream, healthdata::CheckData data) override;
  void SubmitHealthStartSnapshot(healthdata::Stream stream, int64_t intervalSeconds, int64_t expirySeconds) override;
  void SubmitHealthStopSnapshot(healthdata::Stream stream) override;
  void SubmitRawMetricsData(telemetry::RawMetrics rawMetric) override;
  void SubmitRelation(topology::Instance instance, topology::Relation relation) override;
  void SubmitStartSnapshot(topology::Instance instance) override;
  void SubmitStopSnapshot(topology::Instance instance) override;

  // Ends the task, at once also in the middle of a transaction (which is
  // then discarded with the transaction manager and cleared from the
  // transactional batcher), closes the queues and returns once the task has
  // ended. Later calls only wait for that.
  void Stop() override;

  // The ID of the transaction being handled; empty while none is.
  std::string GetCurrentTransaction() const EXCLUDES(mux_);

  // Submissions refused because no transaction was open or requested.
  int64_t Refused() const { return refused_.load(); }
  // Messages dropped because their transaction had ended before the task
  // took them.
  int64_t DroppedStale() const { return droppedStale_.load(); }
  // Messages and notices the task has handled (skipped ones included).
  int64_t HandledForTest() const { return handled_.load(); }
  // Transactions the task has finished with.
  int64_t EndedForTest() const { return static_cast<int64_t>(ended_.load()); }
  bool TaskEndedForTest() const { return taskEnded_.load(); }
  // Messages and notices waiting on the transaction queue, and the callers
  // waiting for room on it or on the request queue.
  size_t QueuedForTest() const { return currentTransactionChannel_->Len(); }
  size_t WaitingSubmittersForTest() const { return currentTransactionChannel_->WaitingSenders(); }
  size_t WaitingRequestsForTest() const { return transactionChannel_.WaitingSenders(); }
  // The notify queue given to the transaction manager.
  std::shared_ptr<transactionmanager::TransactionNotifier> NotifierForTest() const { return notifier_; }

 private:
  // Puts a check's message unless no transaction is open or requested
  // (`what` names it in the warning) or the handler has stopped.
  void put(std::string_view what, handler::Message msg);
  void run();
  // The transaction loop; false when the task must end.
  bool handleCurrentTransaction(uint64_t sequence);
  // Handles one message of the check; true when the transaction goes on.
  void handleMessage(const std::string& prefix, handler::Message& msg);
  // Whether a notice ended the current transaction.
  bool handleNotice(handler::Message& msg);
  void commit(const transactionmanager::CompleteTransaction& notice);
  void endTransaction();
  void abandonTransaction();
  void setCurrentTransaction(std::string id) EXCLUDES(mux_);

  std::shared_ptr<transactionmanager::TransactionManager> manager() const;
  std::shared_ptr<transactionbatcher::TransactionalBatcher> batcher() const;
  std::shared_ptr<state::CheckStateAPI> states() const;
  bool logPayloads() const;

  const TransactionalOptions options_;
  util::Chan<bool> shutdownChannel_{kShutdownCapacity};
  util::Chan<handler::StartTransaction> transactionChannel_{kTransactionCapacity};
  // Shared with the notifier, which the transaction manager may keep after
  // the handler is gone.
  const std::shared_ptr<util::Chan<QueuedMessage>> currentTransactionChannel_;
  const std::shared_ptr<transactionmanager::TransactionNotifier> notifier_;

  mutable util::SharedMutex mux_;
  std::string currentTransaction_ GUARDED_BY(mux_);

  // Serialises the requests, so that their numbers follow their order on
  // the queue.
  util::Mutex startMu_;
  // Transaction requests made, and transactions finished with: a
  // transaction is open or requested while the first is larger.
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> taskEnded_{false};
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> droppedStale_{0};
  std::atomic<int64_t> handled_{0};

  std::once_flag joinOnce_;
  std::thread task_;
};

}  // namespace kelvane::collector::check::handler
