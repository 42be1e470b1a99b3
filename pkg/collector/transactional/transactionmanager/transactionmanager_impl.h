// The transaction manager's implementation, for its package and tests:
// the messages of its queue, the task, and the test hooks.
//
//   util::FakeClock clock;
//   transactionManager tm({.bufferSize = 100, .clock = &clock});
//   tm.StartTransaction("check", "tx", notifier);
//   clock.Add(30s);                                 // one tick
//   util::Eventually([&] { return tm.TicksForTest() == 1; });
//
// The task keeps two lists of its own, touched by no other thread: the
// follow-up messages its failed steps raise (handled after the messages
// that were queued when they arose, without ever waiting for room in its
// own queue), and the notices held back because a handler's queue was full.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::transactional::transactionmanager {

// ---- Messages of the manager's queue ------------------------------------------
// CompleteTransaction and DiscardTransaction (transactionmanager.h) are
// messages too; a CompleteTransaction message carries no state.

struct StartTransaction {
  check::ID CheckID;
  std::string TransactionID;
  std::shared_ptr<TransactionNotifier> NotifyChannel;
};
struct CommitAction {
  std::string TransactionID;
  std::string ActionID;
};
struct AckAction {
  std::string TransactionID;
  std::string ActionID;
};
struct RejectAction {
  std::string TransactionID;
  std::string ActionID;
  std::string Reason;
};
struct SetTransactionState {
  std::string TransactionID;
  std::string Key;
  std::string State;
};
struct StopTransactionManager {};

using Message =
    std::variant<StartTransaction, CommitAction, AckAction, RejectAction, SetTransactionState, CompleteTransaction,
                 DiscardTransaction, StopTransactionManager, TransactionNotFound, TransactionCompleted, ActionNotFound>;

// How often held notices are offered again while nothing else happens.
inline constexpr util::Duration kNoticeRetryInterval = std::chrono::milliseconds(50);

// "2021-01-01 00:05:30.5 +0000 UTC": date, time with the fraction's
// significant digits, zone offset and zone name, in local time.
std::string FormatLongTime(util::Time t);

class transactionManager final : public TransactionManager {
 public:
  // Starts the task.
  explicit transactionManager(Options options);
  ~transactionManager() override;
  transactionManager(const transactionManager&) = delete;
  transactionManager& operator=(const transactionManager&) = delete;

  void AcknowledgeAction(const std::string& transactionID, const std::string& actionID) override;
  void CommitAction(const std::string& transactionID, const std::string& actionID) override;
  void CompleteTransaction(const std::string& transactionID) override;
  void DiscardTransaction(const std::string& transactionID, const std::string& reason) override;
  [[nodiscard]] std::expected<IntakeTransaction, util::Error> GetActiveTransaction(
      const std::string& transactionID) const override EXCLUDES(mux_);
  void RejectAction(const std::string& transactionID, const std::string& actionID, const std::string& reason) override;
  void SetState(const std::string& transactionID, const std::string& key, const std::string& state) override;
  void StartTransaction(const check::ID& checkID, const std::string& transactionID,
                        std::shared_ptr<TransactionNotifier> notify) override;
  void Stop() override;
  int TransactionCount() const override EXCLUDES(mux_);

  // Runs once, when Stop is first called (the process-wide manager re-arms
  // Init through it). Set before the manager is shared.
  void SetOnStop(std::function<void()> fn) { onStop_ = std::move(fn); }

  // Ticks the task has handled.
  int64_t TicksForTest() const { return ticks_.load(); }
  // Notices waiting for room on a handler's queue.
  int64_t HeldNoticesForTest() const { return heldCount_.load(); }
  // Notices dropped because their handler had stopped.
  int64_t DroppedNoticesForTest() const { return droppedNotices_.load(); }
  // Messages handled by the task, follow-ups included.
  int64_t HandledForTest() const { return handled_.load(); }
  // The task's queue, to fill it in tests.
  util::Chan<Message>& QueueForTest() { return transactionChannel_; }

 private:
  struct FollowUp {
    Message msg;
    // Messages still to take from the queue before this one is due.
    size_t after = 0;
  };
  struct HeldNotice {
    std::shared_ptr<TransactionNotifier> to;
    Notification notice;
  };

  void Put(Message msg);
  void Run();
  // False once the task must end.
  bool Handle(Message& msg);
  void HandleTick();
  void AddFollowUp(const util::Error& err);
  void AddFollowUp(Message msg);
  void Notify(std::shared_ptr<TransactionNotifier> to, Notification notice);
  void DeliverHeldNotices();

  // The handling steps; a set error becomes the step's follow-up.
  util::Error DoCommitAction(const transactionmanager::CommitAction& m) EXCLUDES(mux_);
  util::Error DoAckAction(const AckAction& m) EXCLUDES(mux_);
  util::Error DoRejectAction(const transactionmanager::RejectAction& m) EXCLUDES(mux_);
  util::Error DoSetState(const SetTransactionState& m) EXCLUDES(mux_);
  util::Error DoCompleteTransaction(const transactionmanager::CompleteTransaction& m) EXCLUDES(mux_);
  util::Error DoDiscardTransaction(const transactionmanager::DiscardTransaction& m) EXCLUDES(mux_);
  // The transaction under `id` when it is in progress or stale.
  [[nodiscard]] std::expected<IntakeTransaction*, util::Error> ActiveLocked(const std::string& id) REQUIRES(mux_);

  util::Clock* clock_;
  const util::Duration timeout_;
  const util::Duration eviction_;
  util::Chan<Message> transactionChannel_;
  util::Ticker transactionTicker_;
  // Closed by Stop: puts return at once from then on.
  util::Chan<util::Signal> stopping_;
  // Closed when the task has ended.
  util::Chan<util::Signal> ended_;

  mutable util::SharedMutex mux_;
  std::map<std::string, IntakeTransaction> transactions_ GUARDED_BY(mux_);

  // The task's own.
  std::deque<FollowUp> followUps_;
  std::deque<HeldNotice> held_;

  std::atomic<int64_t> ticks_{0};
  std::atomic<int64_t> heldCount_{0};
  std::atomic<int64_t> droppedNotices_{0};
  std::atomic<int64_t> handled_{0};
  std::function<void()> onStop_;
  // The task starts with the first submission: none runs while no check
  // uses this component.
  void EnsureTask() EXCLUDES(joinMu_);
  bool TaskStarted() EXCLUDES(joinMu_) {
    util::MutexLock lock(joinMu_);
    return task_.joinable();
  }
  util::Mutex joinMu_;
  std::thread task_ GUARDED_BY(joinMu_);
};

}  // namespace kelvane::collector::transactional::transactionmanager
