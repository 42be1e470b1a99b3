// The forwarder interface: what the serializer and the other payload
// producers hand finished request bodies to. The default implementation
// (one transaction per destination domain and API key, per-domain workers,
// retry queue) lives beside it in this package.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::resolver {
class DomainResolver;
}

namespace kelvane::forwarder {

// One complete request body. Bodies are shared by every transaction built
// from them and never change once submitted.
using Payload = std::shared_ptr<const std::string>;
// An ordered list of request bodies; the forwarder owns it once handed over.
using Payloads = std::vector<Payload>;

inline Payload MakePayload(std::string body) { return std::make_shared<const std::string>(std::move(body)); }

// Extra header fields put on every transaction of one submission, in order;
// the same form as http::Headers.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Destination domain to the resolver of its names and API keys.
using ResolverMap = std::map<std::string, std::shared_ptr<resolver::DomainResolver>, std::less<>>;

// The answer to one transaction of a submission that waits for replies.
struct Response {
  std::string Domain;
  std::string Body;
  // 0 when there was no answer.
  int StatusCode = 0;
  util::Error Err;
};

// Each submit operation creates one transaction per payload and
// destination, queues them for the workers and returns at once: an error
// (for example "the forwarder is not started") or none. It never blocks on
// a full queue.
class Forwarder {
 public:
  virtual ~Forwarder() = default;

  virtual util::Error Start() = 0;
  virtual void Stop() = 0;

  // "/api/v1/series"
  virtual util::Error SubmitV1Series(Payloads payloads, Headers extra) = 0;
  // "/api/v2/series"
  virtual util::Error SubmitSeries(Payloads payloads, Headers extra) = 0;
  // "/api/v2/service_checks"
  virtual util::Error SubmitServiceChecks(Payloads payloads, Headers extra) = 0;
  // "/api/v1/check_run"
  virtual util::Error SubmitV1CheckRuns(Payloads payloads, Headers extra) = 0;
  // "/api/v2/events"
  virtual util::Error SubmitEvents(Payloads payloads, Headers extra) = 0;
  // "/api/beta/sketches"
  virtual util::Error SubmitSketchSeries(Payloads payloads, Headers extra) = 0;
  // "/api/v1/metadata"
  virtual util::Error SubmitMetadata(Payloads payloads, Headers extra) = 0;
  // "/intake/", "Content-Type: application/json" on every transaction.
  virtual util::Error SubmitV1Intake(Payloads payloads, Headers extra) = 0;
  virtual util::Error SubmitHostMetadata(Payloads payloads, Headers extra) = 0;
  virtual util::Error SubmitAgentChecksMetadata(Payloads payloads, Headers extra) = 0;
  // "/api/v1/orchestrator". Returns a queue with room for every
  // transaction that receives one Response per completed transaction and
  // is closed after the last one, or after 30 seconds without a response;
  // or the error of sending the transactions.
  [[nodiscard]] virtual std::expected<std::shared_ptr<util::Chan<Response>>, util::Error> SubmitOrchestratorChecks(
      Payloads payloads, Headers extra, int payload_type) = 0;
};

}  // namespace kelvane::forwarder
