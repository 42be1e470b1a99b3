#include "pkg/forwarder/worker.h"

#include <optional>

#include "pkg/util/context.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::forwarder {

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

void Worker::Start() { thread_ = std::thread([this] { run(); }); }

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

void Worker::Stop(bool purge) {
  if (!thread_.joinable()) return;
  // The loop may have ended on its own (closed queues): then nobody takes
  // the signal.
  util::Select().Send(stopChan_, util::Signal{}).Recv(stopped_).Wait();
  stopped_.Recv();
  thread_.join();
  if (purge) {
    while (auto t = HighPrio_->TryRecv()) {
      log::Debugf("Flushing one new transaction before stopping Worker");
      // Its only error reports a stop request, and the stop was taken above.
      (void)callProcess(*t);
    }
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

  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  std::thread attempt([this, ctx = ctx, t, done] {
    process(ctx, t);
    done->TrySend(util::Signal{});
  });
  bool stopRequested = false;
  util::Select().Recv(*done).Recv(stopChan_, [&] { stopRequested = true; }).Wait();
  cancel();
  if (stopRequested) done->Recv();
  attempt.join();
  attempts_++;
  if (stopRequested) return util::Error("Worker was requested to stop");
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
