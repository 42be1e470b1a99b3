// The two transactional forwarders, for their package and tests.
//
//   Forwarder fwd({.client = client, .manager = recorder, .cfg = cfg.get()});
//   fwd.SubmitTransactionalIntake({R"({"internalHostname":"h"})", "intake", {{"tx1", {"a1", true}}}});
//
//   std::ostringstream out;
//   PrintingTransactionalForwarder printer(recorder, out);
//   printer.SubmitTransactionalIntake(payload);   // acknowledges, then prints
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::transactional::transactionforwarder {

inline constexpr size_t kPayloadQueueSize = 100;

// The shutdown signal; prints as "{}".
struct ShutdownForwarder {
  std::string String() const { return "{}"; }
};

// The body for logs: every `"apiKey":` followed by any number of double
// quotes and a run of at least six word characters becomes `"apiKey":"`,
// 25 asterisks and the run's last five characters.
std::string ScrubAPIKey(std::string_view body);

// Why a post that came back without a transport error still failed: no
// response, or a final status outside 2xx ("unexpected HTTP status 403
// Forbidden"); none for a 2xx answer.
util::Error CheckResponse(const httpclient::HTTPResponse& r);

// The body decoded as an intake payload (its five members in order, the
// four collections empty when missing; what does not decode is left out)
// and written indented by two spaces.
std::string IndentIntakePayload(std::string_view body);

class Forwarder final : public TransactionalForwarder {
 public:
  // Starts the task.
  explicit Forwarder(Options options);
  ~Forwarder() override;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void Stop() override;
  void SubmitTransactionalIntake(TransactionalPayload payload) override;
  // A delivered payload: acknowledges each action, completing the
  // transactions marked complete.
  void ProgressTransactions(const transactional::TransactionActionMap& actions);

  // Runs once, when Stop is first called. Set before the forwarder is shared.
  void SetOnStop(std::function<void()> fn) { onStop_ = std::move(fn); }
  // Payloads the task has finished with (sent and reported, or rejected).
  int64_t PayloadsDoneForTest() const { return done_.load(); }

 private:
  void Run();
  void Send(const TransactionalPayload& payload);
  std::shared_ptr<transactionmanager::TransactionManager> Manager() const;

  std::shared_ptr<transactionmanager::TransactionManager> manager_;
  const config::Config* cfg_;
  util::Chan<TransactionalPayload> payloadChannel_{kPayloadQueueSize};
  util::Chan<ShutdownForwarder> shutdownChannel_{1};
  // Closed by Stop: submissions return at once, back-off waits end.
  util::Chan<util::Signal> stopping_;
  std::shared_ptr<httpclient::RetryableHTTPClient> kelClient_;
  std::atomic<int64_t> done_{0};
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

// The `check` command's forwarder: no task, everything in the caller's.
class PrintingTransactionalForwarder final : public TransactionalForwarder {
 public:
  // `manager` nullptr: the process-wide one at each use.
  PrintingTransactionalForwarder(std::shared_ptr<transactionmanager::TransactionManager> manager, std::ostream& out);

  // Closes PayloadChan.
  void Stop() override;
  // Acknowledges (and completes) every transaction of the payload, then
  // prints "=== Topology ===" and the payload.
  void SubmitTransactionalIntake(TransactionalPayload payload) override;

  // Never read.
  util::Chan<TransactionalPayload> PayloadChan{kPayloadQueueSize};

 private:
  std::shared_ptr<transactionmanager::TransactionManager> manager_;
  std::ostream& out_;
};

// Forgets the installed forwarder (stopping a sending one) and re-arms
// Init, as at process start.
void ResetTransactionalForwarderForTest();

}  // namespace kelvane::collector::transactional::transactionforwarder
