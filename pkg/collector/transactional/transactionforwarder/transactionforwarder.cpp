#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"

#include <iostream>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/transactional/transactionforwarder/transactionforwarder_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/color.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::transactional::transactionforwarder {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void WriteDecoded(util::JsonWriter& w, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        WriteDecoded(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteDecoded(w, item);
      w.EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

std::string ScrubAPIKey(std::string_view body) {
  static constexpr std::string_view kKey = "\"apiKey\":";
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (true) {
    const size_t at = body.find(kKey, pos);
    if (at == std::string_view::npos) break;
    size_t i = at + kKey.size();
    while (i < body.size() && body[i] == '"') i++;
    const size_t run = i;
    while (i < body.size() && IsWordChar(body[i])) i++;
    if (i - run >= 6) {
      out.append(body.substr(pos, at - pos)).append(kKey).append("\"").append(25, '*').append(body.substr(i - 5, 5));
      pos = i;
    } else {
      out.append(body.substr(pos, at + kKey.size() - pos));
      pos = at + kKey.size();
    }
  }
  out.append(body.substr(pos));
  return out;
}

util::Error CheckResponse(const httpclient::HTTPResponse& r) {
  if (r.Err) return r.Err;
  if (!r.Response) return util::Error("no response from the receiver");
  if (r.Response->status < 200 || r.Response->status > 299) {
    return util::Error(util::Sprintf("unexpected HTTP status %s", httpclient::StatusText(r.Response->status)));
  }
  return {};
}

std::string IndentIntakePayload(std::string_view body) {
  const auto doc = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  const bool isObject = !doc.is_discarded() && doc.is_object();
  // A member of the record: its decoded value when it has the right type
  // (null leaves a collection absent), otherwise its empty value.
  auto member = [&](const char* key, nlohmann::ordered_json::value_t type) -> nlohmann::ordered_json {
    if (isObject) {
      auto it = doc.find(key);
      if (it != doc.end() && (it->type() == type || it->is_null())) return *it;
    }
    return nlohmann::ordered_json(type);
  };
  std::string out;
  util::JsonWriter w(out, util::JsonWriterOptions{.indent = "  "});
  w.BeginObject();
  auto host = member("internalHostname", nlohmann::ordered_json::value_t::string);
  w.Key("internalHostname").String(host.is_string() ? host.get_ref<const std::string&>() : "");
  w.Key("topologies");
  WriteDecoded(w, member("topologies", nlohmann::ordered_json::value_t::array));
  w.Key("health");
  WriteDecoded(w, member("health", nlohmann::ordered_json::value_t::array));
  w.Key("metrics");
  WriteDecoded(w, member("metrics", nlohmann::ordered_json::value_t::array));
  w.Key("events");
  WriteDecoded(w, member("events", nlohmann::ordered_json::value_t::object));
  w.EndObject();
  if (util::Error err = w.Finish()) return util::Sprintf("{\"error\": \"%s\"}", err.message());
  return out;
}

// ---- The sending forwarder -------------------------------------------------------------

Forwarder::Forwarder(Options options)
    : manager_(std::move(options.manager)),
      cfg_(options.cfg != nullptr ? options.cfg : &config::Global()),
      kelClient_(std::move(options.client)) {
  if (kelClient_ == nullptr) {
    httpclient::RetryPolicy policy;
    policy.sleep = [this](util::Duration d) { (void)stopping_.RecvFor(d); };
    kelClient_ = std::make_shared<httpclient::KelvaneClient>(
        httpclient::makeRetryableHTTPClientWith(config::Global(), "kel_url", std::move(policy)));
  }
}

void Forwarder::EnsureTask() {
  util::MutexLock lock(joinMu_);
  if (!task_.joinable() && !stopping_.Closed()) task_ = util::StartThread("tx-forwarder", [this] { Run(); });
}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Stop() {
  if (stopping_.Close()) {
    if (TaskStarted()) {
      (void)shutdownChannel_.Send(ShutdownForwarder{});  // the only signal ever sent: there is room
    } else {
      log::Infof("Shutting down forwarder %v", ShutdownForwarder{});  // what the task would have said
    }
    if (onStop_) onStop_();
  }
  util::MutexLock lock(joinMu_);
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Forwarder::SubmitTransactionalIntake(TransactionalPayload payload) {
  if (stopping_.Closed()) return;
  EnsureTask();
  util::Select().Send(payloadChannel_, std::move(payload)).Recv(stopping_).Wait();
}

std::shared_ptr<transactionmanager::TransactionManager> Forwarder::Manager() const {
  if (manager_ != nullptr) return manager_;
  return transactionmanager::GetTransactionManager();
}

void Forwarder::Run() {
  while (true) {
    std::optional<TransactionalPayload> payload;
    std::optional<ShutdownForwarder> shutdown;
    util::Select().RecvInto(payloadChannel_, &payload).RecvInto(shutdownChannel_, &shutdown).Wait();
    if (shutdown) {
      log::Infof("Shutting down forwarder %v", *shutdown);
      return;
    }
    if (payload) {
      Send(*payload);
      done_++;
    }
  }
}

void Forwarder::Send(const TransactionalPayload& payload) {
  // The scrubbed copy of the body, made only for a line that is written.
  std::optional<std::string> scrubbedBody;
  auto scrubbed = [&]() -> const std::string& {
    if (!scrubbedBody) scrubbedBody = ScrubAPIKey(payload.Body);
    return *scrubbedBody;
  };
  if (log::ShouldLog(log::LogLevel::Debug)) {
    log::Debugf("Attempting to send transactional payload,\ntransactions: %v,content: %v", payload.TransactionActionMap,
                scrubbed());
  }
  const httpclient::HTTPResponse r = kelClient_->Post(payload.Path, payload.Body);
  auto manager = Manager();
  if (util::Error err = CheckResponse(r)) {
    const std::string reason = err.message();
    for (const auto& [tx, action] : payload.TransactionActionMap) {
      log::Debugf("Sending transactional payload failed, rejecting action %s for transaction %s", action.ActionID, tx);
      if (manager != nullptr) manager->RejectAction(tx, action.ActionID, reason);
    }
    log::Errorf("Sending transactional payload failed, content: %v. %s", scrubbed(), reason);
    return;
  }
  ProgressTransactions(payload.TransactionActionMap);
  log::Infof("Sent transactional payload, size: %d bytes.", payload.Body.size());
  if (cfg_->GetBool("log_payloads")) {
    log::Debugf("Sent transactional payload, response status: %s (%d).", httpclient::StatusText(r.Response->status),
                r.Response->status);
    log::Debugf("Sent transactional payload, content: %v", scrubbed());
  }
}

void Forwarder::ProgressTransactions(const transactional::TransactionActionMap& actions) {
  auto manager = Manager();
  if (manager == nullptr) {
    log::Errorf("Sent transactional payload, but no transaction manager runs to acknowledge its %d action(s)",
                actions.size());
    return;
  }
  for (const auto& [tx, action] : actions) {
    log::Debugf("Sent transactional payload successfully, acknowledging action %s for transaction %s", action.ActionID,
                tx);
    manager->AcknowledgeAction(tx, action.ActionID);
    if (action.CompletedTransaction) {
      log::Debugf("Sent transactional payload successfully, completing transaction %s", tx);
      manager->CompleteTransaction(tx);
    }
  }
}

// ---- The printing forwarder ----------------------------------------------------------------

PrintingTransactionalForwarder::PrintingTransactionalForwarder(
    std::shared_ptr<transactionmanager::TransactionManager> manager, std::ostream& out)
    : manager_(std::move(manager)), out_(out) {}

void PrintingTransactionalForwarder::Stop() { PayloadChan.Close(); }

void PrintingTransactionalForwarder::SubmitTransactionalIntake(TransactionalPayload payload) {
  auto manager = manager_ != nullptr ? manager_ : transactionmanager::GetTransactionManager();
  if (manager != nullptr) {
    for (const auto& [tx, action] : payload.TransactionActionMap) {
      manager->AcknowledgeAction(tx, action.ActionID);
      if (action.CompletedTransaction) manager->CompleteTransaction(tx);
    }
  }
  out_ << "=== " << diagnose::Blue("Topology") << " ===\n" << IndentIntakePayload(payload.Body) << "\n";
  out_.flush();
}

// ---- The process-wide forwarder -----------------------------------------------------------------

namespace {

util::Mutex g_mu;
std::shared_ptr<TransactionalForwarder> g_forwarder GUARDED_BY(g_mu);
// Whether the next Init (or printing install) creates a forwarder.
bool g_armed GUARDED_BY(g_mu) = true;

}  // namespace

std::unique_ptr<TransactionalForwarder> NewForwarder(Options options) {
  return std::make_unique<Forwarder>(std::move(options));
}

std::shared_ptr<TransactionalForwarder> InitTransactionalForwarder() {
  util::MutexLock lock(g_mu);
  if (!g_armed) return g_forwarder;
  auto fwd = std::make_shared<Forwarder>(Options{});
  fwd->SetOnStop([] {
    util::MutexLock relock(g_mu);
    g_armed = true;
  });
  g_forwarder = fwd;
  g_armed = false;
  return fwd;
}

std::shared_ptr<TransactionalForwarder> NewPrintingTransactionalForwarder() {
  util::MutexLock lock(g_mu);
  if (!g_armed) {
    if (dynamic_cast<PrintingTransactionalForwarder*>(g_forwarder.get()) == nullptr) {
      log::Errorf("a transactional forwarder is already installed: the printing one is not installed");
    }
    return g_forwarder;
  }
  g_forwarder = std::make_shared<PrintingTransactionalForwarder>(nullptr, std::cout);
  g_armed = false;
  return g_forwarder;
}

void ResetTransactionalForwarderForTest() {
  std::shared_ptr<TransactionalForwarder> old;
  {
    util::MutexLock lock(g_mu);
    old = std::move(g_forwarder);
    g_forwarder = nullptr;
    g_armed = true;
  }
  if (old != nullptr) old->Stop();
}

std::shared_ptr<TransactionalForwarder> GetTransactionalForwarder() {
  util::MutexLock lock(g_mu);
  return g_forwarder;
}

}  // namespace kelvane::collector::transactional::transactionforwarder
