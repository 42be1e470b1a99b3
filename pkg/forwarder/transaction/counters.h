// The process-wide counters of transactions: the published map "forwarder"
// with its "Transactions" map, and the telemetry of subsystem
// "transactions". Created at first use; the forwarder adds its own entries
// to the same maps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/http/http.h"

namespace kelvane::expvar {
class Map;
class Int;
}  // namespace kelvane::expvar
namespace kelvane::telemetry {
class Counter;
}

namespace kelvane::transaction {

struct Counters {
  Counters();

  std::shared_ptr<expvar::Map> Forwarder;
  std::shared_ptr<expvar::Map> Transactions;

  std::shared_ptr<expvar::Map> ConnectionEvents;
  std::shared_ptr<expvar::Map> DroppedByEndpoint;
  std::shared_ptr<expvar::Map> SuccessByEndpoint;
  std::shared_ptr<expvar::Map> SuccessBytesByEndpoint;
  std::shared_ptr<expvar::Map> ErrorsByType;
  std::shared_ptr<expvar::Map> HTTPErrorsByCode;

  std::shared_ptr<expvar::Int> Dropped;
  std::shared_ptr<expvar::Int> Success;
  std::shared_ptr<expvar::Int> Errors;
  std::shared_ptr<expvar::Int> HTTPErrors;
  std::shared_ptr<expvar::Int> DNSErrors;
  std::shared_ptr<expvar::Int> TLSErrors;
  std::shared_ptr<expvar::Int> ConnectionErrors;
  std::shared_ptr<expvar::Int> WroteRequestErrors;
  std::shared_ptr<expvar::Int> SentRequestErrors;
  std::shared_ptr<expvar::Int> DNSSuccess;
  std::shared_ptr<expvar::Int> ConnectSuccess;

  std::shared_ptr<telemetry::Counter> tlmConnectEvents;
  std::shared_ptr<telemetry::Counter> tlmTxDropped;
  std::shared_ptr<telemetry::Counter> tlmTxSuccessCount;
  std::shared_ptr<telemetry::Counter> tlmTxSuccessBytes;
  std::shared_ptr<telemetry::Counter> tlmTxErrors;
  std::shared_ptr<telemetry::Counter> tlmTxHTTPErrors;
};

// The one set of counters of the process.
Counters& GetCounters();

// A telemetry counter of subsystem "transactions"; a no-op counter when the
// name is taken.
std::shared_ptr<telemetry::Counter> NewTransactionsCounter(std::string_view name, std::vector<std::string> tags,
                                                           std::string_view help);

// The connection trace of every attempt: the stage counters
// ("DNSErrors", "ConnectionErrors", "TLSErrors", "WroteRequestErrors") of a
// failure, and "DNSSuccess" and "ConnectSuccess" of a new connection.
void RecordConnectionTrace(const http::ConnTrace& trace);

// "404 Not Found": the code and its reason phrase.
std::string StatusText(int code);

}  // namespace kelvane::transaction
