/*
 * Runs a check's submissions inside transactions, one at a time, on a thread owned by the handler.
 * The check's calls only queue messages; the task takes a start request, opens the transaction
 * with the manager and the batcher, then forwards messages until a notice from the manager ends
 * it. Two counters tie the sides together: requested_ numbers the transactions asked for and
 * ended_ counts those finished, so a message is refused when none is pending and dropped when its
 * own has ended. Stop wakes the task, which abandons an open transaction and closes the queues.
 */
#include <utility>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/handler/transactional_check_handler_impl.h"
#include "pkg/collector/check/state/state.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/uuid.h"

namespace kelvane::collector::check::handler {

namespace {

// Joins lambdas into one visitor for std::visit. A lambda for an exact type wins over a generic
// auto one, which lets the visitors below end with a catch-all.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What a check's message is, for the lines that drop one.
std::string_view Describe(const Message& msg) {
  // The texts are the same ones that the check's methods pass to put, so a message dropped by the
  // task reads like one refused at the door. They are string literals, so the returned view stays
  // valid.
  return std::visit(Overloaded{
                        [](const StopTransaction&) { return "a transaction stop"; },
                        [](const SubmitComplete&) { return "a run completion"; },
                        [](const DiscardTransaction&) { return "a transaction discard"; },
                        [](const SubmitSetTransactionState&) { return "a transaction state"; },
                        [](const SubmitComponent&) { return "a topology component"; },
                        [](const SubmitRelation&) { return "a topology relation"; },
                        [](const SubmitStartSnapshot&) { return "a topology start snapshot"; },
                        [](const SubmitStopSnapshot&) { return "a topology stop snapshot"; },
                        [](const SubmitDelete&) { return "a topology delete"; },
                        [](const SubmitHealthCheckData&) { return "health check data"; },
                        [](const SubmitHealthStartSnapshot&) { return "a health start snapshot"; },
                        [](const SubmitHealthStopSnapshot&) { return "a health stop snapshot"; },
                        [](const SubmitRawMetric&) { return "a raw metric"; },
                        [](const SubmitEvent&) { return "an event"; },
                        [](const auto&) { return "a notice"; },
                    },
                    msg);
}

// A transaction state as logs print it: "{<key> <state>}".
std::string StateText(const transactionmanager::TransactionState& s) { return "{" + s.Key + " " + s.State + "}"; }

// The notify queue the transaction manager is given: the handler's own
// queue, which it may outlive.
class HandlerNotifier final : public transactionmanager::TransactionNotifier {
 public:
  // Shares ownership of the queue, so a notice sent after the handler is gone finds a closed queue
  // and not freed memory.
  explicit HandlerNotifier(std::shared_ptr<util::Chan<QueuedMessage>> ch) : ch_(std::move(ch)) {}

  // Uses TrySend, so the manager is not held up by a handler whose queue is full; it gets Full
  // back and can tell that from Closed.
  Result TryNotify(const transactionmanager::Notification& notice) override {
    if (ch_->Closed()) return Result::Closed;
    // Notification and Message are different variants, so the notice is unpacked and its value
    // copied into the wider one.
    Message msg = std::visit([](const auto& n) -> Message { return n; }, notice);
    if (ch_->TrySend(QueuedMessage{QueuedMessage::kNotice, std::move(msg)})) return Result::Delivered;
    // The queue may have been closed between the first test and TrySend, so a failed send asks
    // again before it reports Full.
    return ch_->Closed() ? Result::Closed : Result::Full;
  }

 private:
  const std::shared_ptr<util::Chan<QueuedMessage>> ch_;
};

}  // namespace

// Leaves the options at their defaults, so the handler uses the global manager, batcher, state
// storage and config.
std::shared_ptr<CheckHandler> NewTransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                           integration::Data config, integration::Data initConfig) {
  return std::make_shared<TransactionalCheckHandler>(std::move(identifier), std::move(config), std::move(initConfig));
}

TransactionalCheckHandler::TransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                     integration::Data config, integration::Data initConfig,
                                                     TransactionalOptions options)
    : CheckHandlerBase(std::move(identifier), std::move(config), std::move(initConfig)),
      options_(std::move(options)),
      currentTransactionChannel_(std::make_shared<util::Chan<QueuedMessage>>(kCurrentTransactionCapacity)),
      notifier_(std::make_shared<HandlerNotifier>(currentTransactionChannel_)) {
  // Started in the body, after the initialisers, because run uses the queue and the notifier from
  // its first transaction on. The lambda holds a plain this, which is why the destructor has to
  // join the thread.
  task_ = util::StartThread("check-handler", [this] { run(); });
}

TransactionalCheckHandler::~TransactionalCheckHandler() { Stop(); }

// An injected manager wins; otherwise the global one is looked up on each call, so it may be
// installed after the handler was made. The result can be null, which is logged here, and callers
// then skip their step.
std::shared_ptr<transactionmanager::TransactionManager> TransactionalCheckHandler::manager() const {
  auto tm = options_.manager ? options_.manager : transactionmanager::GetTransactionManager();
  if (tm == nullptr) log::Errorf("No transaction manager: check %s cannot work in transactions", ID());
  return tm;
}

// Follows the same rule as manager(): injected first, then global, with null logged here and the
// data skipped by the caller.
std::shared_ptr<transactionbatcher::TransactionalBatcher> TransactionalCheckHandler::batcher() const {
  auto b = options_.batcher ? options_.batcher : transactionbatcher::GetTransactionalBatcher();
  if (b == nullptr) log::Errorf("No transactional batcher: the data of check %s is dropped", ID());
  return b;
}

// Unlike manager() and batcher(), this logs nothing on null. SetState and commit turn a missing
// storage into an ordinary error of their own.
std::shared_ptr<state::CheckStateAPI> TransactionalCheckHandler::states() const {
  return options_.states ? options_.states : state::GetCheckStateManager();
}

bool TransactionalCheckHandler::logPayloads() const {
  return (options_.cfg != nullptr ? *options_.cfg : config::Global()).GetBool("log_payloads");
}

// Empty while no transaction is open. The lock is needed because the task changes the ID while
// other threads may read it; the copy is returned so that nobody holds a reference past the lock.
std::string TransactionalCheckHandler::GetCurrentTransaction() const {
  util::ReaderLock lock(mux_);
  return currentTransaction_;
}

// Called from run and endTransaction, so the task is the one writer. Code on the task can
// therefore read the ID several times and get the same answer until it changes it itself.
void TransactionalCheckHandler::setCurrentTransaction(std::string id) {
  util::WriterLock lock(mux_);
  currentTransaction_ = std::move(id);
}

// ---- The check's side --------------------------------------------------------------

void TransactionalCheckHandler::put(std::string_view what, Message msg) {
  // Every submission of the check passes through here. The early test spares a stopped handler the
  // queue; a stop that comes after it is caught by the failed Send below.
  if (stopping_.load()) {
    log::Debugf("The check handler of %s has stopped: dropping %s", ID(), what);
    return;
  }
  // Read once, so the count that is tested is also the one stamped on the message, even if another
  // thread starts a transaction in between.
  const uint64_t requested = requested_.load();
  // Equal counts mean that each requested transaction has ended. With requested_ 1 and ended_ 0
  // the message is queued; after the end it is 1 against 1 and refused; a new request makes it 2
  // against 1 and opens the door again.
  if (requested <= ended_.load()) {
    refused_++;
    log::Warnf("Refusing %s of check %s: no transaction is open or started", what, ID());
    return;
  }
  // Send waits when the queue is full, which slows a check down to the speed of the task. It gives
  // false once run has closed the queue, so a waiting check is released at shutdown.
  if (!currentTransactionChannel_->Send(QueuedMessage{requested, std::move(msg)})) {
    log::Debugf("The check handler of %s has stopped: dropping %s", ID(), what);
  }
}

// Returns the new transaction's ID, or an empty string if the handler has stopped. The ID is made
// here and sent along, so the check has it before the task has opened the transaction.
std::string TransactionalCheckHandler::StartTransaction() {
  if (stopping_.load()) return "";
  std::string transactionID = util::NewRandomUUID();
  // Held over both the count and the Send, so that requests enter the queue in the order of their
  // numbers. Without it two callers could read the same count, or number 2 could be opened before
  // number 1 and make the task misjudge which messages are stale.
  util::MutexLock lock(startMu_);
  const uint64_t sequence = requested_.load() + 1;
  // Counted before the request waits for its slot: what the check submits
  // once it holds the ID belongs to a requested transaction.
  requested_.store(sequence);
  // The handler:: prefix is needed because the method of the same name hides the message type
  // inside the class. The same holds for the other prefixed messages below.
  if (!transactionChannel_.Send(handler::StartTransaction{ID(), transactionID, sequence})) return "";
  return transactionID;
}

// Only asks for the end. The transaction stays open until the manager's notice arrives, so a
// following start waits behind it.
void TransactionalCheckHandler::StopTransaction() { put("a transaction stop", handler::StopTransaction{}); }

void TransactionalCheckHandler::SubmitComplete() {
  // Every run ends with one: outside a transaction it is simply not needed.
  if (requested_.load() <= ended_.load()) return;
  put("a run completion", handler::SubmitComplete{});
}

void TransactionalCheckHandler::DiscardTransaction(std::string reason) {
  put("a transaction discard", handler::DiscardTransaction{std::move(reason)});
}

// The state is handed to the manager and comes back in the completion notice, where commit writes
// it. A discarded or evicted transaction therefore leaves the stored state as it was.
void TransactionalCheckHandler::SetTransactionState(std::string key, std::string state) {
  put("a transaction state", SubmitSetTransactionState{std::move(key), std::move(state)});
}

void TransactionalCheckHandler::SubmitComponent(topology::Instance instance, topology::Component component) {
  put("a topology component", handler::SubmitComponent{std::move(instance), std::move(component)});
}

void TransactionalCheckHandler::SubmitRelation(topology::Instance instance, topology::Relation relation) {
  put("a topology relation", handler::SubmitRelation{std::move(instance), std::move(relation)});
}

void TransactionalCheckHandler::SubmitStartSnapshot(topology::Instance instance) {
  put("a topology start snapshot", handler::SubmitStartSnapshot{std::move(instance)});
}

void TransactionalCheckHandler::SubmitStopSnapshot(topology::Instance instance) {
  put("a topology stop snapshot", handler::SubmitStopSnapshot{std::move(instance)});
}

void TransactionalCheckHandler::SubmitDelete(topology::Instance instance, std::string topologyElementID) {
  put("a topology delete", handler::SubmitDelete{std::move(instance), std::move(topologyElementID)});
}

void TransactionalCheckHandler::SubmitHealthCheckData(healthdata::Stream stream, healthdata::CheckData data) {
  put("health check data", handler::SubmitHealthCheckData{std::move(stream), std::move(data)});
}

void TransactionalCheckHandler::SubmitHealthStartSnapshot(healthdata::Stream stream, int64_t intervalSeconds,
                                                          int64_t expirySeconds) {
  put("a health start snapshot", handler::SubmitHealthStartSnapshot{std::move(stream), intervalSeconds, expirySeconds});
}

void TransactionalCheckHandler::SubmitHealthStopSnapshot(healthdata::Stream stream) {
  put("a health stop snapshot", handler::SubmitHealthStopSnapshot{std::move(stream)});
}

void TransactionalCheckHandler::SubmitRawMetricsData(telemetry::RawMetrics rawMetric) {
  put("a raw metric", SubmitRawMetric{std::move(rawMetric)});
}

void TransactionalCheckHandler::SubmitEvent(metrics::Event event) {
  put("an event", handler::SubmitEvent{std::move(event)});
}

// Writes to the storage at once, on the caller's thread, and does not wait for the transaction to
// complete; SetTransactionState is the call that does.
void TransactionalCheckHandler::SetState(std::string_view key, std::string_view state) {
  auto storage = states();
  // A missing storage becomes an error like any other, so both cases share the path below.
  util::Error err = storage ? storage->SetState(StateCheckName(*this), key, state)
                            : util::Error("the check state storage is not initialised");
  if (err) {
    // A failed write fails the whole transaction. The request goes through put, so outside a
    // transaction it is refused there with a warning.
    put("a transaction discard", handler::DiscardTransaction{util::Sprintf(
                                     "error occurred when setting state for %s->%s, %s", key, state, err)});
  }
}

// Reads the storage directly, so a value given to SetTransactionState in a still open transaction
// has not yet been written there by commit.
std::string TransactionalCheckHandler::GetState(std::string_view key) { return ReadCheckState(*this, states(), key); }

// May be called several times and from several threads, and the destructor calls it too. It must
// not run on the task's own thread, which would then wait for itself.
void TransactionalCheckHandler::Stop() {
  // The flag is raised before the task is woken, so new submissions are already turned away while
  // it shuts down. The exchange lets one caller alone send the wake-up.
  if (!stopping_.exchange(true)) {
    // The only flag ever sent: the slot is free.
    (void)shutdownChannel_.TrySend(true);
  }
  // call_once makes later callers wait until the first has finished joining, so the task is over
  // for every caller when Stop returns.
  std::call_once(joinOnce_, [this] {
    if (task_.joinable()) task_.join();
  });
}

// ---- The task -----------------------------------------------------------------------------

void TransactionalCheckHandler::run() {
  // One round per transaction. The next start is not taken until handleCurrentTransaction returns,
  // so two transactions of the same check do not overlap.
  while (true) {
    std::optional<bool> shutdown;
    std::optional<handler::StartTransaction> start;
    util::Select().RecvInto(shutdownChannel_, &shutdown).RecvInto(transactionChannel_, &start).Wait();
    // No start means that the shutdown flag came. A start that was received although Stop has
    // begun is given up too, before anything is opened for it.
    if (!start || stopping_.load()) break;
    log::Infof("starting transaction for check %s: %s", start->CheckID, start->TransactionID);
    setCurrentTransaction(start->TransactionID);
    // The manager gets the transaction and the notifier before the batcher hears of it, so the way
    // back for notices exists before any data is sent.
    if (auto tm = manager()) tm->StartTransaction(ID(), start->TransactionID, notifier_);
    if (auto b = batcher()) b->StartTransaction(ID(), start->TransactionID);
    // False means that the wake-up flag has been used up in there. Since it is sent only once,
    // going round again would wait for a flag that no longer comes.
    if (!handleCurrentTransaction(start->Sequence)) break;
  }
  log::Debug("Shutting down check handler. Closing transaction channels.");
  // Closing the queues releases checks blocked in put or StartTransaction, and makes the notifier
  // answer Closed.
  currentTransactionChannel_->Close();
  transactionChannel_.Close();
  taskEnded_ = true;
}

// Handles the queue until the open transaction is over. Returns true when a notice ended it and
// false when the handler is stopping; in both cases endTransaction has run once, which keeps
// ended_ equal to the number of the last transaction.
bool TransactionalCheckHandler::handleCurrentTransaction(uint64_t sequence) {
  const std::string prefix = util::Sprintf("Check: %s, Transaction: %s.", ID(), GetCurrentTransaction());
  while (true) {
    std::optional<bool> shutdown;
    std::optional<QueuedMessage> queued;
    util::Select().RecvInto(shutdownChannel_, &shutdown).RecvInto(*currentTransactionChannel_, &queued).Wait();
    // Nothing queued means that the shutdown flag was received. Messages still waiting in the
    // queue are left unhandled, as their transaction is being discarded anyway.
    if (!queued) {
      abandonTransaction();
      return false;
    }
    bool ended = false;
    // Tested first because kNotice is a marker and not a count, so it must not be compared with
    // the sequence. Notices are matched by transaction ID instead.
    if (queued->Requests == QueuedMessage::kNotice) {
      ended = handleNotice(queued->Message);
    } else if (queued->Requests < sequence) {
      // Messages left over from an earlier transaction must not slip into this one. Say one was
      // queued with count 1, and transaction 1 was then evicted: when transaction 2 runs, 1 < 2
      // and it is dropped. Counts equal to or above the sequence are let through.
      droppedStale_++;
      log::Warnf("%s Dropping %s: the transaction it was submitted in had ended", prefix, Describe(queued->Message));
    } else {
      handleMessage(prefix, queued->Message);
    }
    // Counts each message taken from the queue, including notices and dropped ones.
    handled_++;
    if (ended) return true;
  }
}

// Forwards one message of the check under the ID of the transaction now open. Data goes to the
// batcher, while states and discards go to the manager. If the receiver is null, the message is
// lost and only the error logged by batcher() or manager() remains.
void TransactionalCheckHandler::handleMessage(const std::string& prefix, Message& msg) {
  const check::ID checkID = ID();
  const std::string tx = GetCurrentTransaction();
  // Asked once per message, and tested before each payload is turned into text, so the formatting
  // costs nothing while the setting is off.
  const bool logged = logPayloads();
  // Looked up inside the branches that need it, so a state or a discard does not log a missing
  // batcher.
  auto b = [this] { return batcher(); };
  std::visit(
      Overloaded{
          [&](handler::SubmitComponent& m) {
            if (logged) {
              log::Debugf("%s. Submitting topology component for instance: %s. %s", prefix, m.Instance.String(),
                          m.Component.JSONString());
            }
            // The instance and component are moved out here, so logging them has to come first;
            // the same order holds in the branches below.
            if (auto to = b()) to->SubmitComponent(checkID, tx, std::move(m.Instance), std::move(m.Component));
          },
          [&](handler::SubmitRelation& m) {
            if (logged) {
              log::Debugf("%s. Submitting topology relation for instance: %s. %s", prefix, m.Instance.String(),
                          m.Relation.JSONString());
            }
            if (auto to = b()) to->SubmitRelation(checkID, tx, std::move(m.Instance), std::move(m.Relation));
          },
          [&](handler::SubmitStartSnapshot& m) {
            if (logged) {
              log::Debugf("%s. Submitting topology start snapshot for instance: %s", prefix, m.Instance.String());
            }
            if (auto to = b()) to->SubmitStartSnapshot(checkID, tx, std::move(m.Instance));
          },
          [&](handler::SubmitStopSnapshot& m) {
            if (logged) {
              log::Debugf("%s. Submitting topology stop snapshot for instance: %s", prefix, m.Instance.String());
            }
            if (auto to = b()) to->SubmitStopSnapshot(checkID, tx, std::move(m.Instance));
          },
          [&](handler::SubmitDelete& m) {
            if (logged) {
              log::Debugf("%s. Submitting topology delete for instance: %s, externalID: %s", prefix,
                          m.Instance.String(), m.TopologyElementID);
            }
            if (auto to = b()) to->SubmitDelete(checkID, tx, std::move(m.Instance), std::move(m.TopologyElementID));
          },
          [&](handler::SubmitHealthCheckData& m) {
            if (logged) {
              log::Debugf("%s. Submitting health check data for stream %s. %s", prefix, m.Stream.String(),
                          m.Data.JSONString());
            }
            if (auto to = b()) to->SubmitHealthCheckData(checkID, tx, std::move(m.Stream), std::move(m.Data));
          },
          [&](handler::SubmitHealthStartSnapshot& m) {
            if (logged) {
              log::Debugf("%s. Submitting health start snapshot for stream: %s with interval %ds and expiry %ds",
                          prefix, m.Stream.String(), m.IntervalSeconds, m.ExpirySeconds);
            }
            if (auto to = b()) {
              to->SubmitHealthStartSnapshot(checkID, tx, std::move(m.Stream), m.IntervalSeconds, m.ExpirySeconds);
            }
          },
          [&](handler::SubmitHealthStopSnapshot& m) {
            if (logged) log::Debugf("%s. Submitting health stop snapshot for stream: %s", prefix, m.Stream.String());
            if (auto to = b()) to->SubmitHealthStopSnapshot(checkID, tx, std::move(m.Stream));
          },
          [&](SubmitRawMetric& m) {
            if (logged) log::Debugf("%s. Submitting raw metric: %s", prefix, m.Value.JSONString());
            if (auto to = b()) to->SubmitRawMetricsData(checkID, tx, std::move(m.Value));
          },
          [&](handler::SubmitEvent& m) {
            if (logged) log::Debugf("%s. Submitting event: %s", prefix, m.Event.String());
            if (auto to = b()) to->SubmitEvent(checkID, tx, std::move(m.Event));
          },
          [&](SubmitSetTransactionState& m) {
            if (logged) log::Debugf("%s. Submitting set transaction state: %s -> %s", prefix, m.Key, m.State);
            // Stored with the manager for now; nothing is written to the state storage until
            // commit.
            if (auto tm = manager()) tm->SetState(tx, m.Key, m.State);
          },
          [&](handler::DiscardTransaction& m) {
            if (logged) log::Debugf("%s. Discarding current transaction", prefix);
            // This does not end the transaction on the spot. The loop goes on until the manager's
            // own discard notice comes back through the notifier.
            if (auto tm = manager()) tm->DiscardTransaction(tx, m.Reason);
          },
          [&](handler::StopTransaction&) {
            if (logged) log::Debugf("%s. Stopping current transaction", prefix);
            // Tells the batcher that no more data follows. The transaction is still the current
            // one afterwards, waiting for the completion notice.
            if (auto to = b()) to->SubmitCompleteTransaction(checkID, tx);
          },
          [&](handler::SubmitComplete&) {
            // Nothing is forwarded: within a transaction the batcher learns of the end from
            // StopTransaction, not from the end of a run.
            if (logged) log::Debugf("%s. Submitting complete for check run", prefix);
          },
          // Notices never carry a check's count of requests.
          [&](auto&) {},
      },
      msg);
}

// Returns true if the notice ended the current transaction. All three kinds compare IDs first,
// because a late notice about an earlier transaction may still be in the queue and must not end
// the one now open.
bool TransactionalCheckHandler::handleNotice(Message& msg) {
  const std::string current = GetCurrentTransaction();
  return std::visit(
      Overloaded{
          [&](transactionmanager::CompleteTransaction& n) {
            if (n.TransactionID != current) {
              log::Warnf(
                  "Attempting to complete transaction that is not the current transaction for thischeck. Current "
                  "transaction: %s, completed transaction: %s",
                  current, n.TransactionID);
              return false;
            }
            // The state is written before the transaction is marked as ended, so a check that
            // finds it over also finds the write already tried. A failed write does not keep it
            // open.
            commit(n);
            endTransaction();
            return true;
          },
          [&](transactionmanager::DiscardTransaction& n) {
            if (n.TransactionID != current) {
              log::Warnf(
                  "Attempting to discard transaction that is not the current transaction for thischeck. Current "
                  "transaction: %s, discarded transaction: %s",
                  current, n.TransactionID);
              return false;
            }
            log::Debugf("Discarding failed transaction %s for check %s. Reason %s", n.TransactionID, ID(), n.Reason);
            // Discards and evictions clear the batcher's state for the check and skip commit, so
            // the state carried by the transaction is not stored.
            if (auto b = batcher()) b->SubmitClearState(ID());
            endTransaction();
            return true;
          },
          [&](transactionmanager::EvictedTransaction& n) {
            if (n.TransactionID != current) {
              log::Warnf(
                  "Attempting to evict transaction that is not the current transaction for thischeck. Current "
                  "transaction: %s, evicted transaction: %s",
                  current, n.TransactionID);
              return false;
            }
            log::Debugf("Evicted failed transaction %s for check %s", n.TransactionID, ID());
            if (auto b = batcher()) b->SubmitClearState(ID());
            endTransaction();
            return true;
          },
          [&](auto&) { return false; },
      },
      msg);
}

// Writes the state that the transaction carried to the storage, under the check's name. A failure
// is logged and goes no further, as the manager has already completed the transaction.
void TransactionalCheckHandler::commit(const transactionmanager::CompleteTransaction& notice) {
  log::Infof("Completing transaction: %s for check %s", notice.TransactionID, ID());
  // A transaction without SetTransactionState has no state to store, which is not an error.
  if (!notice.State) return;
  const std::string stateText = StateText(*notice.State);
  log::Debugf("Committing state for transaction: %s for check %s: %s", notice.TransactionID, ID(), stateText);
  auto storage = states();
  util::Error err = storage ? storage->SetState(StateCheckName(*this), notice.State->Key, notice.State->State)
                            : util::Error("the check state storage is not initialised");
  if (err) {
    log::Error(util::Sprintf("Error while updating state for transaction: %s for check %s: %s. %s",
                             notice.TransactionID, ID(), stateText, err));
    return;
  }
  log::Debugf("Successfully committed state for transaction: %s for check %s: %s", notice.TransactionID, ID(),
              stateText);
}

// Runs once for each transaction that run has opened, whether it was completed, discarded, evicted
// or abandoned. A missed call would let put accept messages with no transaction to take them.
void TransactionalCheckHandler::endTransaction() {
  setCurrentTransaction("");
  // Raised last, after the ID is cleared: from here on put refuses messages unless a further start
  // has been requested.
  ended_++;
}

// Closes a transaction cut short by Stop. No notice is read after this point, so it does by itself
// what the discard notice would have led to: clearing the batcher's state and marking the end.
void TransactionalCheckHandler::abandonTransaction() {
  const std::string tx = GetCurrentTransaction();
  log::Debugf("Check: %s, Transaction: %s. The check handler stopped: discarding the transaction", ID(), tx);
  // The manager has to be told as well, or it would go on tracking a transaction whose handler is
  // gone.
  if (auto tm = manager()) tm->DiscardTransaction(tx, util::Sprintf("the check handler of %s stopped", ID()));
  if (auto b = batcher()) b->SubmitClearState(ID());
  endTransaction();
}

}  // namespace kelvane::collector::check::handler
