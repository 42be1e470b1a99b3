// A transaction: one HTTP POST of one payload to one destination with one
// API key. The forwarder creates them, the domain workers send them, the
// retry queue keeps them when sending fails and the retry files store them.
//
//   auto t = transaction::NewHTTPTransaction();
//   t->Domain = "https://intake.example";
//   t->Endpoint = {"/api/v2/series", "series_v2"};
//   t->Payload = payload;                      // shared, never modified
//   transaction::SetHeader(t->Headers, "kel-api-key", key);
//   util::Error err = t->Process(ctx, client);  // one attempt
//
// A transaction is processed by one worker at a time; its fields are not
// locked. Queues hold it as std::shared_ptr<Transaction>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/forwarder/transaction/endpoint.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::util {
class Context;
}
namespace kelvane::http {
class Client;
}
namespace kelvane::expvar {
class Map;
}

namespace kelvane::transaction {

// Ordering in the retry queue and on retry; a larger value is more urgent.
// The retry files store the two values as "NORMAL" and "HIGH"; any other
// value is refused there.
using Priority = int;
inline constexpr Priority kTransactionPriorityNormal = 0;
inline constexpr Priority kTransactionPriorityHigh = 1;

// Request headers: canonical header name ("Kel-Api-Key") to its values.
using HTTPHeader = std::map<std::string, std::vector<std::string>, std::less<>>;

// Replaces every value of `name` (stored under its canonical form) by `value`.
void SetHeader(HTTPHeader& h, std::string_view name, std::string value);
// The first value of `name` (any case), or "" when absent.
std::string GetHeader(const HTTPHeader& h, std::string_view name);

// A request body shared by every transaction built from one payload.
using BytesPayload = std::shared_ptr<const std::string>;

class HTTPTransaction;

// Called with the transaction before every attempt.
using HTTPAttemptHandler = std::function<void(HTTPTransaction& transaction)>;
// Called after the final attempt with the status code (0 without an
// answer), the response body and the error of that attempt.
using HTTPCompletionHandler =
    std::function<void(HTTPTransaction& transaction, int statusCode, const std::string& body, const util::Error& err)>;

// What the retry-file writer implements.
class TransactionsSerializer {
 public:
  virtual ~TransactionsSerializer() = default;
  virtual util::Error Add(const HTTPTransaction& transaction) = 0;
};

// How queues, workers and the retry storage see a transaction.
class Transaction {
 public:
  virtual ~Transaction() = default;

  virtual util::Time GetCreatedAt() const = 0;
  virtual std::string GetEndpointName() const = 0;
  // Payload length in bytes; 0 without a payload.
  virtual int64_t GetPayloadSize() const = 0;
  virtual Priority GetPriority() const = 0;
  // Domain + route with API keys masked: the key of the endpoint breaker
  // and the text of its messages.
  virtual std::string GetTarget() const = 0;
  // One attempt with the worker's context and client.
  virtual util::Error Process(const util::Context& ctx, http::Client& client) = 0;
  // Hands the transaction to the retry-file writer.
  virtual util::Error SerializeTo(TransactionsSerializer& serializer) = 0;
};

using TransactionPtr = std::shared_ptr<Transaction>;

class HTTPTransaction final : public Transaction {
 public:
  // Scheme and host (and port) without a trailing path; the request URL
  // is Domain + Endpoint.Route.
  std::string Domain;
  transaction::Endpoint Endpoint;
  HTTPHeader Headers;
  // May be null: counts as size 0.
  BytesPayload Payload;
  // Failed attempts (transport error or a retried status); only grows.
  int64_t ErrorCount = 0;
  util::Time CreatedAt{};
  // Whether a failed attempt is handed back to the worker for a retry.
  bool Retryable = true;
  // Whether the retry storage may write this transaction to a file.
  bool StorableOnDisk = true;
  HTTPAttemptHandler AttemptHandler;
  HTTPCompletionHandler CompletionHandler;
  transaction::Priority Priority = kTransactionPriorityNormal;

  util::Time GetCreatedAt() const override { return CreatedAt; }
  std::string GetEndpointName() const override { return Endpoint.Name; }
  int64_t GetPayloadSize() const override { return Payload ? static_cast<int64_t>(Payload->size()) : 0; }
  transaction::Priority GetPriority() const override { return Priority; }
  std::string GetTarget() const override;
  util::Error Process(const util::Context& ctx, http::Client& client) override;
  util::Error SerializeTo(TransactionsSerializer& serializer) override;

  // Puts back the two handlers that do nothing (handlers never survive
  // storage).
  void SetDefaultHandlers();

 private:
  struct Result {
    int status = 0;
    std::string body;
    util::Error err;
  };
  Result internalProcess(const util::Context& ctx, http::Client& client);
};

// CreatedAt = now, ErrorCount 0, Retryable and StorableOnDisk true, no
// headers, handlers that do nothing. The creator fills in the rest.
std::shared_ptr<HTTPTransaction> NewHTTPTransaction();

// Orders a list of transactions in place. The retry queue takes one to pick
// what to drop first; the domain forwarder one to pick what to retry first.
class TransactionPrioritySorter {
 public:
  virtual ~TransactionPrioritySorter() = default;
  virtual void Sort(std::vector<TransactionPtr>& transactions) const = 0;
};

// a sorts before b when its priority is greater, or when the priorities are
// equal and a is newer. HighPriorityFirst false sorts in the exact reverse
// order (normal first, oldest first). Not stable.
struct SortByCreatedTimeAndPriority final : TransactionPrioritySorter {
  bool HighPriorityFirst = false;
  SortByCreatedTimeAndPriority() = default;
  explicit SortByCreatedTimeAndPriority(bool high_priority_first) : HighPriorityFirst(high_priority_first) {}
  void Sort(std::vector<TransactionPtr>& transactions) const override;
};

// The process-wide published map "forwarder" (top level of the published
// variables) and, inside it, "Transactions". Other parts of the forwarder
// file their own maps in "forwarder".
expvar::Map& ForwarderExpvars();
expvar::Map& TransactionsExpvars();

}  // namespace kelvane::transaction
