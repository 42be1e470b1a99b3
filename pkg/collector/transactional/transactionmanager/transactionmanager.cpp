/*
 * Runs a single task that owns the table of transactions and applies queued messages to it one at
 * a time. The public operations build a message and pass it to Put, which starts the task on first
 * use; Run receives it, Handle picks the matching Do step, and that step edits the table under
 * mux_. An error from a step becomes a follow-up message for the same task, so a failed completion
 * turns into a discard. Outcomes leave through Notify, which holds back what a handler has no room
 * for. Lookups skip the queue and read the table under a reader lock. The end of the file keeps
 * one shared manager that can be replaced only after it was stopped.
 */
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"

#include <algorithm>
#include <ctime>

#include "pkg/collector/transactional/transactionmanager/transactionmanager_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::transactional::transactionmanager {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type of the message. A message type that no lambda accepts fails to compile, so a
// new alternative needs its own branch in Handle.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The two final states. Stale is not one of them: a stale transaction still accepts messages, and
// a commit, an acknowledgement or a new state puts it back in progress.
bool Finished(TransactionStatus s) { return s == TransactionStatus::Failed || s == TransactionStatus::Succeeded; }

// Why the transaction under `id` cannot be worked on, or no error when it
// is in progress or stale.
util::Error InactiveError(const std::string& id, const IntakeTransaction* tx) {
  if (tx == nullptr) return util::Error::Make<TransactionNotFound>(id);
  if (Finished(tx->Status)) {
    log::Warnf("GetActiveTransaction called for transaction %s that is in %s state. Returning TransactionNotFound", id,
               ToString(tx->Status));
    return util::Error::Make<TransactionCompleted>(id);
  }
  return {};
}

}  // namespace

std::string_view ToString(TransactionStatus status) {
  switch (status) {
    case TransactionStatus::Failed:
      return "failed";
    case TransactionStatus::Succeeded:
      return "succeeded";
    case TransactionStatus::Stale:
      return "stale";
    default:
      return "in progress";
  }
}

std::string_view ToString(ActionStatus status) {
  switch (status) {
    case ActionStatus::Acknowledged:
      return "acknowledged";
    case ActionStatus::Rejected:
      return "rejected";
    default:
      return "committed";
  }
}

std::string DiscardTransaction::Message() const {
  return util::Sprintf("discarding transaction %s. %s", TransactionID, Reason);
}
std::string TransactionNotFound::Message() const {
  return util::Sprintf("transaction %s not found in transaction checkmanager", TransactionID);
}
std::string TransactionCompleted::Message() const {
  return util::Sprintf("transaction %s has already been completed", TransactionID);
}
std::string ActionNotFound::Message() const {
  return util::Sprintf("action %s for transaction %s not found in transaction checkmanager", ActionID, TransactionID);
}

std::string FormatLongTime(util::Time t) {
  // Rounds down rather than toward zero, so the remainder below is never negative, even for a time
  // before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Nine digits with leading zeros keep the place value before trailing zeros go: 1000000 ns
    // gives "001000000" and ends as ".001", while 500000000 ns ends as ".5". A whole second gets
    // no fraction at all.
    std::string frac = util::Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  // The sign is taken off first so that division and remainder work on a positive number. An
  // offset of -12600 seconds gives 210 minutes, printed as "-0330".
  const long mins = (off < 0 ? -off : off) / 60;
  out += util::Sprintf(" %c%02d%02d %s", off < 0 ? '-' : '+', mins / 60, mins % 60,
                       tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return out;
}

// ---- The manager -------------------------------------------------------------------

transactionManager::transactionManager(Options options)
    : clock_(options.clock != nullptr ? options.clock : &util::RealClock()),
      timeout_(options.timeout),
      eviction_(options.eviction),
      transactionChannel_(options.bufferSize > 0 ? static_cast<size_t>(options.bufferSize) : 0),
      transactionTicker_(clock_->NewTicker(options.tickInterval)) {}

void transactionManager::EnsureTask() {
  // joinMu_ keeps two first callers from each starting a task. The check of stopping_ under the
  // same lock prevents a caller that got past Put's own check from starting a task once the
  // manager is stopping.
  util::MutexLock lock(joinMu_);
  if (!task_.joinable() && !stopping_.Closed()) task_ = util::StartThread("tx-manager", [this] { Run(); });
}

transactionManager::~transactionManager() { Stop(); }

void transactionManager::Put(Message msg) {
  if (stopping_.Closed()) return;
  EnsureTask();
  // While the queue is full this waits for whichever comes first, room or the stop. Without the
  // second case a caller could stay blocked after the task has stopped reading.
  util::Select().Send(transactionChannel_, std::move(msg)).Recv(stopping_).Wait();
}

void transactionManager::AcknowledgeAction(const std::string& transactionID, const std::string& actionID) {
  Put(AckAction{transactionID, actionID});
}

void transactionManager::CommitAction(const std::string& transactionID, const std::string& actionID) {
  // The namespace is spelled out because, inside the class, the method of the same name hides the
  // message type. The same holds for the other operations that share a name with their message.
  Put(transactionmanager::CommitAction{transactionID, actionID});
}

void transactionManager::CompleteTransaction(const std::string& transactionID) {
  // The request and the notice to the handler share one type. The state is left empty here, and
  // DoCompleteTransaction fills it from the table when it builds the notice.
  Put(transactionmanager::CompleteTransaction{transactionID, std::nullopt});
}

void transactionManager::DiscardTransaction(const std::string& transactionID, const std::string& reason) {
  Put(transactionmanager::DiscardTransaction(transactionID, reason));
}

void transactionManager::RejectAction(const std::string& transactionID, const std::string& actionID,
                                      const std::string& reason) {
  Put(transactionmanager::RejectAction{transactionID, actionID, reason});
}

void transactionManager::SetState(const std::string& transactionID, const std::string& key, const std::string& state) {
  Put(SetTransactionState{transactionID, key, state});
}

void transactionManager::StartTransaction(const check::ID& checkID, const std::string& transactionID,
                                          std::shared_ptr<TransactionNotifier> notify) {
  Put(transactionmanager::StartTransaction{checkID, transactionID, std::move(notify)});
}

std::expected<IntakeTransaction, util::Error> transactionManager::GetActiveTransaction(
    const std::string& transactionID) const {
  // Runs in the caller's thread and sees only what the task has already applied. A lookup right
  // after StartTransaction can still report TransactionNotFound, because the start may be waiting
  // in the queue.
  util::ReaderLock lock(mux_);
  auto it = transactions_.find(transactionID);
  if (util::Error err = InactiveError(transactionID, it == transactions_.end() ? nullptr : &it->second)) {
    return std::unexpected(std::move(err));
  }
  // The copy is made while the lock is held, so later changes by the task do not show in it. Its
  // NotifyChannel still points to the same notifier.
  return it->second;
}

int transactionManager::TransactionCount() const {
  util::ReaderLock lock(mux_);
  return static_cast<int>(transactions_.size());
}

void transactionManager::Stop() {
  // Only the call that closes stopping_ sends the stop message and runs the hook. Later calls,
  // including the one from the destructor, go straight to the join.
  if (stopping_.Close()) {
    transactionTicker_.Stop();
    // Behind whatever was queued before; the task may already be gone, or
    // never have started (nothing was ever put).
    if (TaskStarted()) util::Select().Send(transactionChannel_, Message(StopTransactionManager{})).Recv(ended_).Wait();
    // Runs before the join, so the hook can fire while the task is still working through older
    // messages. For the shared manager the hook locks g_mu, so Stop must not be called with g_mu
    // held.
    if (onStop_) onStop_();
  }
  util::MutexLock lock(joinMu_);
  // A thread cannot join itself, hence the comparison of ids. joinMu_ stays held during the join,
  // so a second caller of Stop also waits until the task is over.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// ---- The task --------------------------------------------------------------------------

void transactionManager::Run() {
  bool running = true;
  while (running) {
    // Held notices are tried before each new piece of work, so a handler that has made room gets
    // its older notices first.
    DeliverHeldNotices();
    // Looking at the front is enough, because `after` never decreases from front to back. A
    // follow-up that is due runs before the next message is received.
    if (!followUps_.empty() && followUps_.front().after == 0) {
      Message msg = std::move(followUps_.front().msg);
      followUps_.pop_front();
      running = Handle(msg);
      continue;
    }
    std::optional<Message> msg;
    bool tick = false;
    util::Select sel;
    sel.RecvInto(transactionChannel_, &msg);
    sel.Recv(transactionTicker_.C(), [&] { tick = true; });
    // With notices held back, the wait must end by itself: a handler that makes room does not wake
    // this task. With none held, the task sleeps until a message or a tick arrives.
    if (!held_.empty()) sel.Timeout(kNoticeRetryInterval);
    sel.Wait();
    if (msg) {
      // One message has left the queue, so each follow-up has one fewer ahead of it. This happens
      // before Handle, so a follow-up created by this very message is not counted down by it.
      for (FollowUp& f : followUps_) {
        if (f.after > 0) f.after--;
      }
      running = Handle(*msg);
    } else if (tick) {
      HandleTick();
    }
  }
  if (!held_.empty()) log::Debugf("Dropping %d undelivered transaction notices: the manager stopped", held_.size());
  held_.clear();
  heldCount_ = 0;
  followUps_.clear();
  // Closed last, after the leftovers are dropped. It is the second way out for a Stop that is
  // waiting to send its message.
  ended_.Close();
}

bool transactionManager::Handle(Message& msg) {
  const bool goOn = std::visit(
      Overloaded{
          [&](transactionmanager::StartTransaction& m) {
            log::Debugf("Creating new transaction %s for check %s", m.TransactionID, m.CheckID);
            const util::Time now = clock_->Now();
            util::WriterLock lock(mux_);
            // Starting an id that is already in the table replaces the whole entry: earlier
            // actions, state, status and notifier are gone, and the old notifier is not told.
            transactions_.insert_or_assign(m.TransactionID,
                                           IntakeTransaction{.TransactionID = m.TransactionID,
                                                             .CheckID = m.CheckID,
                                                             .NotifyChannel = std::move(m.NotifyChannel),
                                                             .LastUpdatedTimestamp = now});
            return true;
          },
          [&](transactionmanager::CommitAction& m) {
            log::Debugf("Committing action %s for transaction %s", m.ActionID, m.TransactionID);
            AddFollowUp(DoCommitAction(m));
            return true;
          },
          [&](AckAction& m) {
            log::Debugf("Acknowledging action %s for transaction %s", m.ActionID, m.TransactionID);
            AddFollowUp(DoAckAction(m));
            return true;
          },
          [&](transactionmanager::RejectAction& m) {
            log::Errorf("Rejecting action %s for transaction %s: %s", m.ActionID, m.TransactionID, m.Reason);
            // The discard is queued rather than done here, so messages already waiting are handled
            // before it. If the transaction or the action is unknown, or the transaction is
            // finished, only that error is queued and nothing is discarded.
            if (util::Error err = DoRejectAction(m)) {
              AddFollowUp(err);
            } else {
              AddFollowUp(Message(transactionmanager::DiscardTransaction(
                  m.TransactionID,
                  util::Sprintf("rejected action %s for transaction %s: %s", m.ActionID, m.TransactionID, m.Reason))));
            }
            return true;
          },
          [&](SetTransactionState& m) {
            log::Debugf("Setting state %s for transaction %s: %s", m.Key, m.TransactionID, m.State);
            AddFollowUp(DoSetState(m));
            return true;
          },
          [&](transactionmanager::CompleteTransaction& m) {
            log::Debugf("Completing transaction %s", m.TransactionID);
            AddFollowUp(DoCompleteTransaction(m));
            return true;
          },
          [&](transactionmanager::DiscardTransaction& m) {
            log::Error(m.Message());
            AddFollowUp(DoDiscardTransaction(m));
            return true;
          },
          [&](StopTransactionManager&) {
            util::WriterLock lock(mux_);
            // Runs under the writer lock because lookups from other threads may still be reading.
            // After this they find an empty table.
            transactions_.clear();
            return false;
          },
          [&](TransactionNotFound& m) {
            log::Error(m.Message());
            return true;
          },
          [&](TransactionCompleted& m) {
            log::Debug(m.Message());
            return true;
          },
          [&](ActionNotFound& m) {
            log::Error(m.Message());
            return true;
          },
      },
      msg);
  // Counts follow-ups as well as messages from the queue, since both pass through here.
  handled_++;
  return goOn;
}

// Turns the error of a Do step into a message, so the task handles it in a later round. The three
// lookup errors are merely logged there and create nothing further, so the chain ends; a discard
// changes the table first. Other error types are logged at once.
void transactionManager::AddFollowUp(const util::Error& err) {
  if (!err) return;
  if (auto* d = util::As<transactionmanager::DiscardTransaction>(err)) {
    AddFollowUp(Message(*d));
  } else if (auto* nf = util::As<TransactionNotFound>(err)) {
    AddFollowUp(Message(*nf));
  } else if (auto* c = util::As<TransactionCompleted>(err)) {
    AddFollowUp(Message(*c));
  } else if (auto* a = util::As<ActionNotFound>(err)) {
    AddFollowUp(Message(*a));
  } else {
    log::Errorf("transaction manager: %v", err);
  }
}

// The task is the only reader of its queue, so sending to it from here could block forever when it
// is full; follow-ups go to a separate list instead. With two messages waiting, `after` starts at
// 2, drops to 1 and then 0 as they are received, and the follow-up runs before a third.
void transactionManager::AddFollowUp(Message msg) {
  // Behind the messages waiting now, and never ahead of an earlier follow-up.
  size_t after = transactionChannel_.Len();
  if (!followUps_.empty()) after = std::max(after, followUps_.back().after);
  followUps_.push_back(FollowUp{std::move(msg), after});
}

// The caller must hold mux_ for writing, and may use the returned pointer only while it holds the
// lock and the entry is in the table.
std::expected<IntakeTransaction*, util::Error> transactionManager::ActiveLocked(const std::string& id) {
  auto it = transactions_.find(id);
  if (util::Error err = InactiveError(id, it == transactions_.end() ? nullptr : &it->second)) {
    return std::unexpected(std::move(err));
  }
  return &it->second;
}

// Committing an action id again overwrites its record, so an action that was already acknowledged
// goes back to committed and needs a new acknowledgement before the transaction can complete.
util::Error transactionManager::DoCommitAction(const transactionmanager::CommitAction& m) {
  const util::Time now = clock_->Now();
  util::WriterLock lock(mux_);
  auto tx = ActiveLocked(m.TransactionID);
  if (!tx) return tx.error();
  (*tx)->Actions.insert_or_assign(m.ActionID, Action{m.ActionID, now, ActionStatus::Committed, now});
  (*tx)->Status = TransactionStatus::InProgress;
  (*tx)->LastUpdatedTimestamp = now;
  return {};
}

util::Error transactionManager::DoAckAction(const AckAction& m) {
  const util::Time now = clock_->Now();
  util::WriterLock lock(mux_);
  auto tx = ActiveLocked(m.TransactionID);
  if (!tx) return tx.error();
  auto action = (*tx)->Actions.find(m.ActionID);
  if (action == (*tx)->Actions.end()) return util::Error::Make<ActionNotFound>(m.TransactionID, m.ActionID);
  action->second.Status = ActionStatus::Acknowledged;
  action->second.StatusUpdatedTimestamp = now;
  (*tx)->Status = TransactionStatus::InProgress;
  (*tx)->LastUpdatedTimestamp = now;
  return {};
}

util::Error transactionManager::DoRejectAction(const transactionmanager::RejectAction& m) {
  const util::Time now = clock_->Now();
  util::WriterLock lock(mux_);
  auto tx = ActiveLocked(m.TransactionID);
  if (!tx) return tx.error();
  auto action = (*tx)->Actions.find(m.ActionID);
  if (action == (*tx)->Actions.end()) return util::Error::Make<ActionNotFound>(m.TransactionID, m.ActionID);
  // The transaction's status and activity time stay: the discard follows.
  action->second.Status = ActionStatus::Rejected;
  action->second.StatusUpdatedTimestamp = now;
  return {};
}

// A transaction has one state, so the last call wins even when the keys differ. It counts as
// activity and reaches the handler only with a successful completion.
util::Error transactionManager::DoSetState(const SetTransactionState& m) {
  const util::Time now = clock_->Now();
  util::WriterLock lock(mux_);
  auto tx = ActiveLocked(m.TransactionID);
  if (!tx) return tx.error();
  (*tx)->State = TransactionState{m.Key, m.State};
  (*tx)->Status = TransactionStatus::InProgress;
  (*tx)->LastUpdatedTimestamp = now;
  return {};
}

util::Error transactionManager::DoCompleteTransaction(const transactionmanager::CompleteTransaction& m) {
  const util::Time now = clock_->Now();
  std::shared_ptr<TransactionNotifier> to;
  std::optional<TransactionState> state;
  {
    util::WriterLock lock(mux_);
    auto tx = ActiveLocked(m.TransactionID);
    if (!tx) return tx.error();
    // One action that is still committed or was rejected is enough to refuse. The transaction
    // keeps its status here; the returned discard is queued and marks it failed later. With no
    // actions the loop does nothing and the transaction succeeds.
    for (const auto& [id, action] : (*tx)->Actions) {
      if (action.Status != ActionStatus::Acknowledged) {
        log::Errorf("Action %s for transaction %s has not been acknowledged. Discarding transaction", id,
                    m.TransactionID);
        return util::Error::Make<transactionmanager::DiscardTransaction>(
            m.TransactionID,
            util::Sprintf("Not all actions have been acknowledged, discarding transaction: %s", m.TransactionID));
      }
    }
    (*tx)->Status = TransactionStatus::Succeeded;
    (*tx)->LastUpdatedTimestamp = now;
    // The notifier and state are copied out so that Notify runs after mux_ is released. A notifier
    // that looks up a transaction would otherwise meet the lock this task holds.
    to = (*tx)->NotifyChannel;
    state = (*tx)->State;
  }
  Notify(std::move(to), transactionmanager::CompleteTransaction{m.TransactionID, std::move(state)});
  return {};
}

util::Error transactionManager::DoDiscardTransaction(const transactionmanager::DiscardTransaction& m) {
  const util::Time now = clock_->Now();
  std::shared_ptr<TransactionNotifier> to;
  {
    util::WriterLock lock(mux_);
    auto tx = ActiveLocked(m.TransactionID);
    // A transaction that has already finished is refused here, so a second discard, or one that
    // arrives after success, sends no second notice.
    if (!tx) return tx.error();
    (*tx)->Status = TransactionStatus::Failed;
    (*tx)->LastUpdatedTimestamp = now;
    to = (*tx)->NotifyChannel;
  }
  Notify(std::move(to), transactionmanager::DiscardTransaction(m.TransactionID, m.Reason));
  return {};
}

void transactionManager::HandleTick() {
  const util::Time now = clock_->Now();
  std::vector<std::pair<std::shared_ptr<TransactionNotifier>, std::string>> evicted;
  {
    util::WriterLock lock(mux_);
    for (auto it = transactions_.begin(); it != transactions_.end();) {
      IntakeTransaction& tx = it->second;
      // Finished entries stay until the next tick, so that late messages for them are answered
      // with TransactionCompleted instead of TransactionNotFound. Their notice was issued when
      // they finished.
      if (Finished(tx.Status)) {
        log::Debugf("Cleaning up %s transaction: %s for check: %s", ToString(tx.Status), tx.TransactionID, tx.CheckID);
        it = transactions_.erase(it);
        continue;
      }
      if (tx.Status == TransactionStatus::Stale) {
        // Idle time runs from the last activity, not from the moment of turning stale. With the
        // default options, ticks every 30 s and the last activity at 0, the tick at 330 s marks it
        // stale and the one at 630 s evicts it; at exactly 300 s and 600 s the strict comparison
        // is still false.
        if (tx.LastUpdatedTimestamp < now - eviction_) {
          log::Warnf("Transaction: %s for check %s is stale and will be evicted, last updated %s", tx.TransactionID,
                     tx.CheckID, FormatLongTime(tx.LastUpdatedTimestamp));
          // Copied before the erase, which destroys the entry that `tx` refers to. The notices go
          // out after the loop, once the lock is released.
          evicted.emplace_back(tx.NotifyChannel, tx.TransactionID);
          it = transactions_.erase(it);
          continue;
        }
      } else if (tx.LastUpdatedTimestamp < now - timeout_) {
        log::Warnf("Transaction: %s for check %s has become stale, last updated %s", tx.TransactionID, tx.CheckID,
                   FormatLongTime(tx.LastUpdatedTimestamp));
        tx.Status = TransactionStatus::Stale;
      }
      ++it;
    }
  }
  for (auto& [to, id] : evicted) Notify(std::move(to), EvictedTransaction{id});
  ticks_++;
}

// ---- Notices ---------------------------------------------------------------------------

void transactionManager::Notify(std::shared_ptr<TransactionNotifier> to, Notification notice) {
  // A transaction started without a notifier is tracked like the others, but its outcome is not
  // reported.
  if (to == nullptr) return;
  // Behind the notices this handler has not taken yet.
  const bool queued =
      std::any_of(held_.begin(), held_.end(), [&](const HeldNotice& h) { return h.to.get() == to.get(); });
  // If an older notice for the same handler is held, trying this one now could let it overtake, so
  // it joins the end of the list untried.
  if (!queued) {
    switch (to->TryNotify(notice)) {
      case TransactionNotifier::Result::Delivered:
        return;
      case TransactionNotifier::Result::Closed:
        droppedNotices_++;
        log::Debugf("Dropping the notice for transaction %s: its check handler has stopped",
                    std::visit([](const auto& n) -> const std::string& { return n.TransactionID; }, notice));
        return;
      case TransactionNotifier::Result::Full:
        break;
    }
  }
  held_.push_back(HeldNotice{std::move(to), std::move(notice)});
  heldCount_ = static_cast<int64_t>(held_.size());
}

void transactionManager::DeliverHeldNotices() {
  if (held_.empty()) return;
  // Handlers found full in this pass. Their later notices are skipped to keep the order, while
  // other handlers still get theirs: with A1, B1, A2 held and A full, B1 is delivered and A1, A2
  // remain. The raw pointers stay valid because the entry that reported Full remains in held_ and
  // owns the notifier.
  std::vector<const TransactionNotifier*> blocked;
  for (auto it = held_.begin(); it != held_.end();) {
    if (std::find(blocked.begin(), blocked.end(), it->to.get()) != blocked.end()) {
      ++it;
      continue;
    }
    switch (it->to->TryNotify(it->notice)) {
      case TransactionNotifier::Result::Delivered:
        it = held_.erase(it);
        break;
      case TransactionNotifier::Result::Closed:
        droppedNotices_++;
        log::Debugf("Dropping the notice for transaction %s: its check handler has stopped",
                    std::visit([](const auto& n) -> const std::string& { return n.TransactionID; }, it->notice));
        it = held_.erase(it);
        break;
      case TransactionNotifier::Result::Full:
        blocked.push_back(it->to.get());
        ++it;
        break;
    }
  }
  heldCount_ = static_cast<int64_t>(held_.size());
}

// ---- The process-wide manager ------------------------------------------------------------

namespace {

// Declared before g_manager and therefore destroyed after it. If the manager is still running when
// g_manager is destroyed at exit, its destructor may run the stop hook, which locks this mutex.
util::Mutex g_mu;
std::shared_ptr<transactionManager> g_manager GUARDED_BY(g_mu);
// Whether the next Init creates a manager.
bool g_armed GUARDED_BY(g_mu) = true;

}  // namespace

// No stop hook is set, so stopping this manager leaves the shared one and its arming alone.
std::unique_ptr<TransactionManager> NewTransactionManager(Options options) {
  return std::make_unique<transactionManager>(options);
}

std::shared_ptr<TransactionManager> InitTransactionManager(int64_t bufferSize, util::Duration tickInterval,
                                                           util::Duration timeout, util::Duration eviction) {
  util::MutexLock lock(g_mu);
  if (!g_armed) return g_manager;
  auto manager = std::make_shared<transactionManager>(
      Options{.bufferSize = bufferSize, .tickInterval = tickInterval, .timeout = timeout, .eviction = eviction});
  // Set before the manager is published, so nobody can stop it without arming the next Init.
  manager->SetOnStop([] {
    util::MutexLock relock(g_mu);
    g_armed = true;
  });
  // May release the last reference to the previous manager while g_mu is held. That one has
  // already run its hook, since nothing else arms a new Init, so its destructor does not run the
  // hook again and lock g_mu twice.
  g_manager = manager;
  g_armed = false;
  return manager;
}

std::shared_ptr<TransactionManager> GetTransactionManager() {
  util::MutexLock lock(g_mu);
  // The caller shares ownership, so the manager it gets stays alive even if a later Init replaces
  // it.
  return g_manager;
}

}  // namespace kelvane::collector::transactional::transactionmanager
