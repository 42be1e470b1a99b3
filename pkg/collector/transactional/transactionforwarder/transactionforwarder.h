// The transactional forwarder: posts each transactional intake payload that
// the transactional batcher hands it to `kel_url` + "/intake" (gzip, the API
// key in the query and in "kel-api-key", with "kel-hostname" and
// "kel-agent-version"), and tells the transaction manager the outcome: a 2xx
// answer acknowledges the action of every transaction in the payload and
// completes the transactions the payload completes; a failed post, or any
// other final status, rejects every action with the reason (which names
// the status). Retries happen inside the HTTP client only; a rejected
// payload is given up.
//
//   auto fwd = transactionforwarder::InitTransactionalForwarder();   // once
//   fwd->SubmitTransactionalIntake({body, "intake", actions});       // from the batcher's task
//   fwd->Stop();                                                     // a later Init makes a new one
//
// The `check` command installs a printing forwarder instead, which
// acknowledges and completes at once and prints the payload:
//   transactionforwarder::NewPrintingTransactionalForwarder();
//
// SubmitTransactionalIntake waits while 100 payloads wait; once the
// forwarder is stopping it returns at once and the payload is dropped.
#pragma once

#include <memory>
#include <string>

#include "pkg/collector/transactional/payload_transaction.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::httpclient {
class RetryableHTTPClient;
}
namespace kelvane::collector::transactional::transactionmanager {
class TransactionManager;
}

namespace kelvane::collector::transactional::transactionforwarder {

// One payload handed over by the batcher.
struct TransactionalPayload {
  // The JSON-encoded intake payload, uncompressed.
  std::string Body;
  // Under the receiver's base URL; the batcher passes "intake".
  std::string Path;
  transactional::TransactionActionMap TransactionActionMap;
};

class TransactionalForwarder {
 public:
  virtual ~TransactionalForwarder() = default;
  // The sending forwarder: payloads still queued are neither sent nor
  // reported; returns once its task has ended. A forwarder made by Init
  // re-arms it.
  virtual void Stop() = 0;
  virtual void SubmitTransactionalIntake(TransactionalPayload payload) = 0;
};

struct Options {
  // nullptr: the client of `kel_url` (its back-off waits end early once
  // the forwarder is stopping).
  std::shared_ptr<httpclient::RetryableHTTPClient> client;
  // nullptr: the process-wide transaction manager, looked up at each use.
  std::shared_ptr<transactionmanager::TransactionManager> manager;
  // Where `log_payloads` is read; nullptr: config::Global().
  const config::Config* cfg = nullptr;
};

// A started sending forwarder of its own, not the process-wide one.
std::unique_ptr<TransactionalForwarder> NewForwarder(Options options);

// Creates, starts and installs the process-wide sending forwarder, once:
// later calls return the installed forwarder, until its Stop re-arms them.
std::shared_ptr<TransactionalForwarder> InitTransactionalForwarder();
// Installs the printing forwarder under the same run-once guard, printing
// to standard output. Called after a sending forwarder was installed it
// changes nothing, logs an error and returns the installed one.
std::shared_ptr<TransactionalForwarder> NewPrintingTransactionalForwarder();
// The installed forwarder, or nullptr before the first install.
std::shared_ptr<TransactionalForwarder> GetTransactionalForwarder();

}  // namespace kelvane::collector::transactional::transactionforwarder
