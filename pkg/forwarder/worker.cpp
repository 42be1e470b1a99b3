#include "pkg/forwarder/worker.h"

#include <tuple>

#include <optional>
#include <system_error>

#include "pkg/config/config.h"
#include "pkg/forwarder/worker_impl.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::forwarder {

namespace {

util::Mutex starterMu;
ThreadStarter& Starter() {
  static ThreadStarter starter;
  return starter;
}

}  // namespace

std::expected<std::thread, util::Error> StartThread(std::string_view name, const char* what,
                                                   std::function<void()> body) {
  ThreadStarter starter;
  {
    util::MutexLock lock(starterMu);
    starter = Starter();
  }
  if (!starter) {
    auto th = util::TryStartThread(name, std::move(body));
    if (!th) return std::unexpected(util::Errorf("could not start a thread for the %s: %v", what, th.error()));
    return std::move(*th);
  }
  try {
    return starter([n = std::string(name), body = std::move(body)] {
      util::SetCurrentThreadName(n);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(util::Errorf("could not start a thread for the %s: %s", what, e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(util::Errorf("could not start a thread for the %s: out of memory", what));
  }
}

void SetThreadStarterForTest(ThreadStarter starter) {
  util::MutexLock lock(starterMu);
  Starter() = std::move(starter);
}

int64_t BoundedSetting(const config::Config& cfg, const char* key, int64_t lo, int64_t hi) {
  const int64_t v = cfg.GetInt(key);
  if (v < lo) {
    log::Warnf("'%s' is %d, below the least allowed value: %d is used instead", key, v, lo);
    return lo;
  }
  if (v > hi) {
    log::Warnf("'%s' is %d, above the most allowed value: %d is used instead", key, v, hi);
    return hi;
  }
  return v;
}

Worker::Worker(ClientFactory newHTTPClient, std::shared_ptr<TransactionChan> highPrio,
               std::shared_ptr<TransactionChan> lowPrio, std::shared_ptr<TransactionChan> requeueChan,
               std::shared_ptr<blockedEndpoints> blocked)
    : newHTTPClient_(std::move(newHTTPClient)),
      Client_(newHTTPClient_()),
      HighPrio_(std::move(highPrio)),
      LowPrio_(std::move(lowPrio)),
      RequeueChan_(std::move(requeueChan)),
      blockedList_(std::move(blocked)) {}

Worker::~Worker() {
  if (thread_.joinable()) Stop(false);
}

util::Error Worker::Start() {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  runCtx_ = ctx;
  cancelRun_ = cancel;
  auto th = StartThread("fwd-worker", "forwarder worker", [this] { run(); });
  if (!th) return th.error();
  thread_ = std::move(*th);
  return {};
}

void Worker::run() {
  while (true) {
    bool stop = false;
    std::optional<transaction::TransactionPtr> t;
    int r = util::Select()
                .Recv(stopChan_, [&] { stop = true; })
                .RecvInto(*HighPrio_, &t)
                .Default([] {})
                .Wait();
    if (r == util::Select::kDefault) {
      util::Select()
          .Recv(stopChan_, [&] { stop = true; })
          .RecvInto(*LowPrio_, &t)
          .RecvInto(*HighPrio_, &t)
          .Wait();
    }
    if (stop) break;
    // A closed queue (only after every worker stopped) ends the loop too.
    if (!t) break;
    if (callProcess(*t)) break;
  }
  stopped_.Close();
}

void Worker::Stop(bool purge, util::Duration purgeLimit) {
  if (!thread_.joinable()) return;
  // The attempt in flight, if any, ends at once; the loop then ends on its
  // own, or takes the signal where it waits for work.
  cancelRun_();
  util::Select().Send(stopChan_, util::Signal{}).Recv(stopped_).Wait();
  stopped_.Recv();
  thread_.join();
  if (purge) {
    util::Context ctx = util::Background();
    util::CancelFunc cancel = [] {};
    if (purgeLimit > util::Duration::zero()) std::tie(ctx, cancel) = util::WithTimeout(util::Background(), purgeLimit);
    while (!ctx.Err()) {
      auto t = HighPrio_->TryRecv();
      if (!t) break;
      log::Debugf("Flushing one new transaction before stopping Worker");
      if (resetConnectionChan_.TryRecv()) resetConnections();
      process(ctx, *t);
      attempts_++;
    }
    cancel();
  }
}

void Worker::ScheduleConnectionReset() { resetConnectionChan_.TrySend(util::Signal{}); }

void Worker::resetConnections() {
  log::Debugf("Resetting worker's connections");
  Client_->CloseIdleConnections();
  Client_ = newHTTPClient_();
  resets_++;
}

util::Error Worker::callProcess(const transaction::TransactionPtr& t) {
  if (resetConnectionChan_.TryRecv()) resetConnections();

  if (runCtx_.Err()) {
    // Taken from the queue as the stop came: it goes back for a later try.
    requeue(t);
    return util::Error("Worker was requested to stop");
  }
  process(runCtx_, t);
  attempts_++;
  if (runCtx_.Err()) return util::Error("Worker was requested to stop");
  return {};
}

void Worker::process(const util::Context& ctx, const transaction::TransactionPtr& t) {
  const std::string target = t->GetTarget();
  if (blockedList_->isBlock(target)) {
    requeue(t);
    log::Errorf("Too many errors for endpoint '%s': retrying later", target);
    return;
  }
  util::Error err = t->Process(ctx, *Client_);
  if (err && ctx.Err()) {
    // Cut short by the stop: the endpoint did nothing wrong.
    requeue(t);
    log::Debugf("Transaction to %s interrupted by the stop: kept for a later try", target);
    return;
  }
  if (err) {
    blockedList_->close(target);
    requeue(t);
    log::Errorf("Error while processing transaction: %v", err);
    return;
  }
  blockedList_->recover(target);
}

void Worker::requeue(const transaction::TransactionPtr& t) {
  if (!RequeueChan_->TrySend(t)) {
    log::Errorf("Dropping a transaction for %s: the retry queue is too busy to take it back", t->GetTarget());
  }
}

}  // namespace kelvane::forwarder
