// The transaction manager: the book of the open transactions of
// transactional checks and of the actions committed for them. A check
// handler starts a transaction, the transactional batcher commits one
// action per payload it sends for it, the transactional forwarder
// acknowledges or rejects each action and completes the transaction. The
// manager decides whether a transaction succeeded (every action
// acknowledged) or is discarded, and tells the check's handler through the
// notifier the handler gave it: completed (with the state to store),
// discarded (with a reason), or evicted after it went stale.
//
//   auto tm = transactionmanager::InitTransactionManager(100, 30s, 300s, 600s);
//   tm->StartTransaction(checkID, txID, handlerNotifier);
//   tm->CommitAction(txID, actionID);        // the batcher, per payload
//   tm->AcknowledgeAction(txID, actionID);   // the forwarder, once delivered
//   tm->CompleteTransaction(txID);           // -> CompleteTransaction notice
//   tm->Stop();                              // a later Init makes a new one
//
// One task owns every change. The operations that change something only
// queue a message for it and return; they wait while the queue is full,
// and return at once once the manager is stopped (the message is then
// dropped). The task itself never waits: not on its own queue, and not on
// a handler's. A notice that finds the handler's queue full is held and
// delivered, in order, once there is room; it is dropped only when the
// handler has stopped.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/collector/check/check.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::collector::transactional::transactionmanager {

enum class TransactionStatus : int { InProgress = 0, Failed = 1, Succeeded = 2, Stale = 3 };
// "in progress", "failed", "succeeded", "stale"; "in progress" for any
// other value.
std::string_view ToString(TransactionStatus status);

enum class ActionStatus : int { Committed = 0, Acknowledged = 1, Rejected = 2 };
// "committed", "acknowledged", "rejected"; "committed" for any other value.
std::string_view ToString(ActionStatus status);

// One payload sent on behalf of a transaction.
struct Action {
  std::string ActionID;
  util::Time CommittedTimestamp;
  ActionStatus Status = ActionStatus::Committed;
  util::Time StatusUpdatedTimestamp;
};

// The check state to store once the transaction completes.
struct TransactionState {
  std::string Key;
  std::string State;

  friend bool operator==(const TransactionState&, const TransactionState&) = default;
};

// ---- Notices to the check handler ---------------------------------------------

// Every action was acknowledged. `State` is the last one set with SetState.
struct CompleteTransaction {
  std::string TransactionID;
  std::optional<TransactionState> State;
};

// The transaction failed; also the error of a completion that found an
// action not acknowledged ("discarding transaction %s. %s").
class DiscardTransaction final : public util::ErrorNode {
 public:
  DiscardTransaction(std::string transactionID, std::string reason)
      : TransactionID(std::move(transactionID)), Reason(std::move(reason)) {}
  std::string Message() const override;

  std::string TransactionID;
  std::string Reason;
};

// The transaction was idle past the eviction time and is gone.
struct EvictedTransaction {
  std::string TransactionID;
};

using Notification = std::variant<CompleteTransaction, DiscardTransaction, EvictedTransaction>;

// Where the manager puts the notices of one check's transactions: the
// check handler's queue, owned by the handler.
class TransactionNotifier {
 public:
  enum class Result {
    Delivered,  // the notice is on the handler's queue
    Full,       // no room now: the manager keeps it and tries again
    Closed,     // the handler has stopped: the notice can never be taken
  };
  virtual ~TransactionNotifier() = default;
  // Must not wait.
  virtual Result TryNotify(const Notification& notice) = 0;
};

// ---- Errors of the lookups -------------------------------------------------------

// "transaction %s not found in transaction checkmanager"
class TransactionNotFound final : public util::ErrorNode {
 public:
  explicit TransactionNotFound(std::string transactionID) : TransactionID(std::move(transactionID)) {}
  std::string Message() const override;

  std::string TransactionID;
};

// "transaction %s has already been completed": it succeeded or failed and
// waits for the next tick's clean-up.
class TransactionCompleted final : public util::ErrorNode {
 public:
  explicit TransactionCompleted(std::string transactionID) : TransactionID(std::move(transactionID)) {}
  std::string Message() const override;

  std::string TransactionID;
};

// "action %s for transaction %s not found in transaction checkmanager"
class ActionNotFound final : public util::ErrorNode {
 public:
  ActionNotFound(std::string transactionID, std::string actionID)
      : TransactionID(std::move(transactionID)), ActionID(std::move(actionID)) {}
  std::string Message() const override;

  std::string TransactionID;
  std::string ActionID;
};

// One transaction in the book.
struct IntakeTransaction {
  std::string TransactionID;
  check::ID CheckID;
  TransactionStatus Status = TransactionStatus::InProgress;
  std::map<std::string, Action> Actions;
  std::shared_ptr<TransactionNotifier> NotifyChannel;
  // The last change that counts as activity.
  util::Time LastUpdatedTimestamp;
  std::optional<TransactionState> State;
};

class TransactionManager {
 public:
  virtual ~TransactionManager() = default;

  virtual void AcknowledgeAction(const std::string& transactionID, const std::string& actionID) = 0;
  virtual void CommitAction(const std::string& transactionID, const std::string& actionID) = 0;
  // Succeeds when every action was acknowledged (or there is none),
  // otherwise discards the transaction.
  virtual void CompleteTransaction(const std::string& transactionID) = 0;
  virtual void DiscardTransaction(const std::string& transactionID, const std::string& reason) = 0;
  // A copy of the transaction while it is in progress or stale; otherwise
  // the error TransactionNotFound or TransactionCompleted.
  [[nodiscard]] virtual std::expected<IntakeTransaction, util::Error> GetActiveTransaction(
      const std::string& transactionID) const = 0;
  // Rejecting an action discards its transaction.
  virtual void RejectAction(const std::string& transactionID, const std::string& actionID,
                            const std::string& reason) = 0;
  virtual void SetState(const std::string& transactionID, const std::string& key, const std::string& state) = 0;
  virtual void StartTransaction(const check::ID& checkID, const std::string& transactionID,
                                std::shared_ptr<TransactionNotifier> notify) = 0;
  // Ends the task once the messages queued before are handled; open
  // transactions are dropped without notice. Returns when the task has
  // ended. A manager made by InitTransactionManager re-arms it.
  virtual void Stop() = 0;
  // Transactions in the book, of every status, until the tick removes them.
  virtual int TransactionCount() const = 0;
};

struct Options {
  // Capacity of the manager's queue; 0 is a hand-over queue.
  int64_t bufferSize = 100;
  util::Duration tickInterval = std::chrono::seconds(30);
  // Idle time after which a transaction in progress becomes stale.
  util::Duration timeout = std::chrono::seconds(300);
  // Idle time after which a stale transaction is evicted.
  util::Duration eviction = std::chrono::seconds(600);
  // nullptr: util::RealClock().
  util::Clock* clock = nullptr;
};

// A started manager of its own, not the process-wide one.
std::unique_ptr<TransactionManager> NewTransactionManager(Options options);

// Creates, starts and publishes the process-wide manager, once: later calls
// return it and ignore their arguments, until its Stop re-arms them.
std::shared_ptr<TransactionManager> InitTransactionManager(int64_t bufferSize, util::Duration tickInterval,
                                                           util::Duration timeout, util::Duration eviction);
// The process-wide manager (also once stopped, until a new Init), or
// nullptr before the first Init.
std::shared_ptr<TransactionManager> GetTransactionManager();

}  // namespace kelvane::collector::transactional::transactionmanager
