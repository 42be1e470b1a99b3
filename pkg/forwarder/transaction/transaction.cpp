/*
 * Delivers one payload over HTTP and decides from the outcome whether it is done, dropped or to be
 * tried again. NewHTTPTransaction fills in the defaults; Process runs the handlers around
 * internalProcess, which builds the request, sends it and classifies the answer. An error from
 * Process asks the caller for another attempt, while no error means the transaction is finished,
 * delivered or not. Outcomes are recorded in one process-wide Counters object, to which
 * RecordConnectionTrace, attached to each request, adds the connection stages. The sorter at the
 * end puts transactions in retry or drop order.
 */
#include "pkg/forwarder/transaction/transaction.h"

#include <algorithm>
#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/context.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::transaction {

namespace {

// A name that cannot be registered yields a no-op counter, so callers can use the result without
// checking for failure.
std::shared_ptr<telemetry::Counter> counter(std::string_view name, std::vector<std::string> tags,
                                            std::string_view help) {
  auto c = telemetry::NewCounter("transactions", name, std::move(tags), help);
  if (c) return *c;
  return telemetry::NoOpCounter();
}

std::shared_ptr<expvar::Int> intIn(expvar::Map& m, std::string_view key) {
  auto v = std::make_shared<expvar::Int>();
  m.Set(key, v);
  return v;
}

}  // namespace

void RecordConnectionTrace(const http::ConnTrace& t) {
  // Process-wide: these counters know no transaction.
  Counters& c = GetCounters();
  using F = http::ConnTrace::Failure;
  const std::string error = scrubber::ScrubLine(t.error);
  switch (t.failure) {
    case F::DNS:
      c.DNSErrors->Add(1);
      c.tlmTxErrors->Inc({"unknown", "unknown", "dns_lookup_failure"});
      log::Debugf("DNS Lookup failure: %s", error);
      // A failed lookup leaves no connection to record, so this case returns; the others go on,
      // because earlier stages may have succeeded. A TLS failure on a new, looked-up connection,
      // for instance, adds to TLSErrors and also to DNSSuccess and ConnectSuccess.
      return;
    case F::Connect:
      c.ConnectionErrors->Add(1);
      c.tlmTxErrors->Inc({"unknown", "unknown", "connection_failure"});
      log::Debugf("Connection failure: %s", error);
      break;
    case F::TLS:
      c.TLSErrors->Add(1);
      c.tlmTxErrors->Inc({"unknown", "unknown", "tls_handshake_failure"});
      log::Errorf("TLS Handshake failure: %s", error);
      break;
    case F::Write:
      c.WroteRequestErrors->Add(1);
      c.tlmTxErrors->Inc({"unknown", "unknown", "writing_failure"});
      log::Debugf("Request writing failure: %s", error);
      break;
    case F::None:
    case F::Other:
      break;
  }
  if (!t.newConnection || t.address.empty()) return;
  // A new connection: its name was looked up (unless the host was an
  // address), and it was established unless connecting is what failed.
  if (t.lookedUp) {
    c.DNSSuccess->Add(1);
    c.tlmConnectEvents->Inc({"dns_lookup_success"});
    // Cutting at the last colon removes the port and keeps the colons within an IPv6 address.
    log::Tracef("DNS Lookup success, addresses: [%s]", t.address.substr(0, t.address.rfind(':')));
  }
  if (t.failure == F::Connect) return;
  c.ConnectSuccess->Add(1);
  c.tlmConnectEvents->Inc({"connection_success"});
  log::Tracef("New successful connection to address: %q", t.address);
}

Counters::Counters() {
  Forwarder = std::make_shared<expvar::Map>();
  Transactions = std::make_shared<expvar::Map>();
  if (expvar::Publish("forwarder", Forwarder)) {
    // Published already (a second registry user): share the existing map.
    if (auto existing = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("forwarder"))) Forwarder = existing;
  }
  // Done after an already published map may have replaced Forwarder, so that Transactions lands in
  // the shared map.
  Forwarder->Set("Transactions", Transactions);

  ConnectionEvents = std::make_shared<expvar::Map>();
  DroppedByEndpoint = std::make_shared<expvar::Map>();
  SuccessByEndpoint = std::make_shared<expvar::Map>();
  SuccessBytesByEndpoint = std::make_shared<expvar::Map>();
  ErrorsByType = std::make_shared<expvar::Map>();
  HTTPErrorsByCode = std::make_shared<expvar::Map>();
  Transactions->Set("ConnectionEvents", ConnectionEvents);
  Transactions->Set("DroppedByEndpoint", DroppedByEndpoint);
  Transactions->Set("SuccessByEndpoint", SuccessByEndpoint);
  Transactions->Set("SuccessBytesByEndpoint", SuccessBytesByEndpoint);
  Transactions->Set("ErrorsByType", ErrorsByType);
  Transactions->Set("HTTPErrorsByCode", HTTPErrorsByCode);
  // intIn is handed these maps by reference, so they must be created before this point. Totals go
  // in Transactions, failures by stage in ErrorsByType and new connections in ConnectionEvents.
  Dropped = intIn(*Transactions, "Dropped");
  Success = intIn(*Transactions, "Success");
  Errors = intIn(*Transactions, "Errors");
  HTTPErrors = intIn(*Transactions, "HTTPErrors");
  DNSErrors = intIn(*ErrorsByType, "DNSErrors");
  TLSErrors = intIn(*ErrorsByType, "TLSErrors");
  ConnectionErrors = intIn(*ErrorsByType, "ConnectionErrors");
  WroteRequestErrors = intIn(*ErrorsByType, "WroteRequestErrors");
  SentRequestErrors = intIn(*ErrorsByType, "SentRequestErrors");
  DNSSuccess = intIn(*ConnectionEvents, "DNSSuccess");
  ConnectSuccess = intIn(*ConnectionEvents, "ConnectSuccess");

  // The tag order given here is the order in which callers list their values: {Domain, name,
  // "cant_send"} matches domain, endpoint, error_type.
  tlmConnectEvents = counter("connection_events", {"connection_event_type"},
                             "Count of new connection events grouped by type of event");
  tlmTxDropped = counter("dropped", {"domain", "endpoint"}, "Transaction drop count");
  tlmTxSuccessCount = counter("success", {"domain", "endpoint"}, "Successful transaction count");
  tlmTxSuccessBytes = counter("success_bytes", {"domain", "endpoint"}, "Successful transaction sizes in bytes");
  tlmTxErrors =
      counter("errors", {"domain", "endpoint", "error_type"}, "Count of transactions errored grouped by type of error");
  tlmTxHTTPErrors =
      counter("http_errors", {"domain", "endpoint", "code"}, "Count of transactions http errors per http code");
}

// The local static is built at the first call, by one thread even if several arrive together, so
// static initializers elsewhere can use it too.
Counters& GetCounters() {
  static Counters c;
  return c;
}

namespace {
// The maps are published when the program starts, before anything is sent.
[[maybe_unused]] const bool kCountersPublished = (GetCounters(), true);
}  // namespace

expvar::Map& ForwarderExpvars() { return *GetCounters().Forwarder; }
expvar::Map& TransactionsExpvars() { return *GetCounters().Transactions; }

std::shared_ptr<telemetry::Counter> NewTransactionsCounter(std::string_view name, std::vector<std::string> tags,
                                                           std::string_view help) {
  return counter(name, std::move(tags), help);
}

// ---- headers ----------------------------------------------------------------

void SetHeader(HTTPHeader& h, std::string_view name, std::string value) {
  // Replaces all earlier values of the header. The canonical key makes names that differ only in
  // case one entry, which GetHeader relies on.
  h[http::CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

std::string GetHeader(const HTTPHeader& h, std::string_view name) {
  auto it = h.find(http::CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

// ---- status texts -----------------------------------------------------------

std::string StatusText(int code) {
  static const std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"}};
  for (const auto& [c, p] : kPhrases) {
    if (c == code) return util::Sprintf("%d %s", code, p);
  }
  // Codes outside the table still give a readable text: 599 becomes "599 status code 599".
  return util::Sprintf("%d status code %d", code, code);
}

// ---- transaction ------------------------------------------------------------

std::shared_ptr<HTTPTransaction> NewHTTPTransaction() {
  auto t = std::make_shared<HTTPTransaction>();
  t->CreatedAt = util::Now();
  t->ErrorCount = 0;
  t->Retryable = true;
  t->StorableOnDisk = true;
  t->SetDefaultHandlers();
  return t;
}

void HTTPTransaction::SetDefaultHandlers() {
  AttemptHandler = [](HTTPTransaction&) {};
  CompletionHandler = [](HTTPTransaction&, int, const std::string&, const util::Error&) {};
}

std::string HTTPTransaction::GetTarget() const { return scrubber::ScrubLine(Domain + Endpoint.Route); }

// No error does not prove that the transaction was stored: with StorableOnDisk false it is skipped
// and success is returned.
util::Error HTTPTransaction::SerializeTo(TransactionsSerializer& serializer) {
  if (StorableOnDisk) return serializer.Add(*this);
  log::Tracef("The transaction is not stored on disk because `storableOnDisk` is false.");
  return {};
}

// An internal error means another attempt is wanted. With Retryable set, a 503 skips
// CompletionHandler and returns the error, and the caller must queue the transaction again. With
// Retryable false, the same 503 goes to CompletionHandler and no error is returned, so nothing is
// retried. A 404 carries no error and completes at once in both cases.
util::Error HTTPTransaction::Process(const util::Context& ctx, http::Client& client) {
  if (AttemptHandler) AttemptHandler(*this);
  Result r = internalProcess(ctx, client);
  if (!r.err || !Retryable) {
    if (CompletionHandler) CompletionHandler(*this, r.status, r.body, r.err);
  }
  if (Retryable) return r.err;
  return {};
}

// A set Result.err means try again. A dropped transaction returns without it, and only the status
// and the counters show that it was not delivered.
HTTPTransaction::Result HTTPTransaction::internalProcess(const util::Context& ctx, http::Client& client) {
  Counters& c = GetCounters();
  const std::string url = Domain + Endpoint.Route;
  const std::string logURL = scrubber::ScrubLine(url);
  const std::string& name = Endpoint.Name;

  // An invalid URL would fail the same way each time, so the result carries no error: Process
  // completes the transaction with status 0 and it is not retried.
  auto parsed = util::ParseURL(url);
  if (!parsed) {
    log::Errorf("Could not create request for transaction to invalid URL %q (dropping transaction): %s", logURL,
                scrubber::ScrubLine(parsed.error().message()));
    c.Errors->Add(1);
    c.SentRequestErrors->Add(1);
    c.tlmTxErrors->Inc({Domain, name, "invalid_request"});
    return {};
  }

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.ctx = ctx;
  for (const auto& [k, values] : Headers) {
    for (const auto& v : values) req.headers.emplace_back(k, v);
  }
  // A null Payload is allowed and leaves the request body unset.
  if (Payload) req.body = *Payload;
  // Lets the client report the connection stages of this attempt. Those counts come on top of the
  // ones below: a refused connection raises ConnectionErrors through the trace and Errors here.
  req.trace = &RecordConnectionTrace;

  auto resp = client.Do(req);
  if (!resp) {
    if (ctx.Err()) {
      // The worker is stopping: not counted as a failure, and kept (its
      // worker puts it back in the retry queue, written to disk at stop when
      // storage is on) instead of being lost with the attempt.
      return {0, {}, util::Error("the transaction was interrupted by the stop")};
    }
    const std::string failure = scrubber::ScrubLine(resp.error().message());
    ErrorCount++;
    c.Errors->Add(1);
    c.tlmTxErrors->Inc({Domain, name, "cant_send"});
    return {0, {}, util::Errorf("error while sending transaction, rescheduling it: %s", failure)};
  }

  const int code = resp->status;
  std::string body = std::move(resp->body);
  // Counts each status from 400 up, dropped or retried; of these, only the retried ones also reach
  // Errors.
  if (code >= 400) {
    const std::string codeText = std::to_string(code);
    c.HTTPErrorsByCode->Add(codeText, 1);
    c.HTTPErrors->Add(1);
    c.tlmTxHTTPErrors->Inc({Domain, name, codeText});
  }

  // These statuses are final: the result has no error, so the payload is not sent again. The body
  // is logged before it is moved into the result.
  if (code == 400 || code == 404 || code == 413) {
    log::Errorf("Error code %q received while sending transaction to %q: %s, dropping it", StatusText(code), logURL,
                body);
    c.DroppedByEndpoint->Add(name, 1);
    c.Dropped->Add(1);
    c.tlmTxDropped->Inc({Domain, name});
    return {code, std::move(body), {}};
  }
  if (code == 403) {
    log::Errorf("API Key invalid, dropping transaction for %s", logURL);
    c.DroppedByEndpoint->Add(name, 1);
    c.Dropped->Add(1);
    c.tlmTxDropped->Inc({Domain, name});
    return {code, std::move(body), {}};
  }
  // 400, 403, 404 and 413 have returned above, so this covers the rest, such as 401, 429 and 503,
  // which are tried again.
  if (code > 400) {
    ErrorCount++;
    c.Errors->Add(1);
    c.tlmTxErrors->Inc({Domain, name, "gt_400"});
    return {code, std::move(body),
            util::Errorf("error %q while sending transaction to %q, rescheduling it", StatusText(code), logURL)};
  }

  // Any status below 400 that reaches this point counts as delivered. The size is that of the
  // payload sent, not of the answer.
  const int64_t size = GetPayloadSize();
  c.tlmTxSuccessCount->Inc({Domain, name});
  c.tlmTxSuccessBytes->Add(static_cast<double>(size), {Domain, name});
  c.SuccessByEndpoint->Add(name, 1);
  c.SuccessBytesByEndpoint->Add(name, size);
  c.Success->Add(1);
  // The count spans all domains and endpoints of the process, so the logging frequency below is
  // not per destination.
  const int64_t successes = c.Success->Value();

  const int64_t frequency = config::Global().GetInt("logging_frequency");
  // A negative frequency acts like its absolute value; 0 keeps only the
  // first line at info level (no division by zero).
  const int64_t every = std::llabs(frequency);
  // With a frequency of 500, info lines appear at successes 1, 500 and 1000; those between are
  // logged at trace level.
  if (successes == 1) {
    log::Infof("Successfully posted payload to %q, the agent will only log transaction success every %d transactions",
               logURL, frequency);
    log::Tracef("Url: %q payload: %s", logURL, body);
  } else if (every != 0 && successes % every == 0) {
    log::Infof("Successfully posted payload to %q", logURL);
    log::Tracef("Url: %q payload: %s", logURL, body);
  } else {
    log::Tracef("Successfully posted payload to %q: %s", logURL, body);
  }
  return {code, std::move(body), {}};
}

// ---- ordering ---------------------------------------------------------------

void SortByCreatedTimeAndPriority::Sort(std::vector<TransactionPtr>& transactions) const {
  // Higher priority first, then newer first. Two entries equal in both are not before each other,
  // as std::sort requires, and may end in either order.
  auto before = [](const TransactionPtr& a, const TransactionPtr& b) {
    const Priority pa = a->GetPriority();
    const Priority pb = b->GetPriority();
    if (pa != pb) return pa > pb;
    return a->GetCreatedAt() > b->GetCreatedAt();
  };
  if (HighPriorityFirst) {
    std::sort(transactions.begin(), transactions.end(), before);
  } else {
    // Swapping the arguments gives the exact reverse and keeps equal entries unordered, which
    // negating the result would not. For normal entries aged 30 and 10 seconds and a high one aged
    // 40, this gives normal 30, normal 10, high 40; the branch above gives high 40, normal 10,
    // normal 30.
    std::sort(transactions.begin(), transactions.end(),
              [&](const TransactionPtr& a, const TransactionPtr& b) { return before(b, a); });
  }
}

}  // namespace kelvane::transaction
