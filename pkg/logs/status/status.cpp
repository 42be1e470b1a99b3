/*
 * Builds a snapshot of the logs agent's state on demand and renders it as JSON. Init puts a
 * builder and two message stores into one process-wide State behind a mutex, and Clear drops them.
 * Get copies the builder pointer under the mutex and builds after releasing it, from the sources,
 * counters and messages of that moment. The builder reads the same stores that the global message
 * functions write. Before Init and after Clear, Get returns an empty Status and added messages are
 * dropped.
 */
#include "pkg/logs/status/status.h"

#include <mutex>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::status {

namespace {

// The builder and both stores are set together and reset together, so all three are null or none
// is. The transport is separate: neither Init nor Clear touches it.
struct State {
  std::shared_ptr<const Builder> builder;
  std::shared_ptr<config::Messages> warnings;
  std::shared_ptr<config::Messages> errors;
  Transport transport;
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Use the reference only with Mu() held; code that needs a member for longer copies its shared_ptr
// out first.
State& S() {
  static State s;
  return s;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

// A null map, or an entry that is not an expvar::Int, reads as 0.
int64_t IntVar(const std::shared_ptr<expvar::Map>& m, std::string_view key) {
  if (!m) return 0;
  auto v = std::dynamic_pointer_cast<expvar::Int>(m->Get(key));
  return v ? v->Value() : 0;
}

// The three function-valued entries of the "logs-agent" map, set once.
void PublishExpvars(const std::shared_ptr<expvar::Map>& m) {
  static std::once_flag once;
  // The entries call Get() at each read instead of holding a builder, so they follow later Init
  // and Clear calls.
  std::call_once(once, [&] {
    auto text = [](std::string s) {
      std::string out;
      util::AppendJsonString(out, s);
      return out;
    };
    m->Set("Errors", std::make_shared<expvar::Func>([text] { return text(Join(Get().Errors)); }));
    m->Set("Warnings", std::make_shared<expvar::Func>([text] { return text(Join(Get().Warnings)); }));
    m->Set("IsRunning", std::make_shared<expvar::Func>([] { return std::string(Get().IsRunning ? "true" : "false"); }));
  });
}

}  // namespace

std::string EndpointLine(const config::Endpoint& e, bool useHTTP, std::string_view prefix) {
  std::string transport;
  int64_t port = e.Port;
  if (useHTTP) {
    transport = e.UseSSL ? "HTTPS" : "HTTP";
    // Port 0 counts as unset for HTTP only, shown as 443 with SSL and 80 without. Over TCP a 0 is
    // printed as it is.
    if (port == 0) port = e.UseSSL ? 443 : 80;
  } else {
    transport = e.UseSSL ? "SSL encrypted TCP" : "TCP";
  }
  return util::Sprintf("%sSending %s logs in %s to %s on port %d", prefix,
                       e.UseCompression ? "compressed" : "uncompressed", transport, e.Host, port);
}

Builder::Builder(const std::atomic<int32_t>* isRunning, config::Endpoints endpoints,
                 std::shared_ptr<config::LogSources> sources, std::shared_ptr<config::Messages> warnings,
                 std::shared_ptr<config::Messages> errors, std::shared_ptr<expvar::Map> logsExpVars)
    : isRunning_(isRunning),
      endpoints_(std::move(endpoints)),
      sources_(std::move(sources)),
      warnings_(std::move(warnings)),
      errors_(std::move(errors)),
      logsExpVars_(std::move(logsExpVars)) {}

// Takes no lock of its own, so counters that move during the build can differ slightly in age. A
// null running flag counts as not running, and null sources or stores leave their lists empty.
Status Builder::BuildStatus() const {
  Status s;
  s.IsRunning = isRunning_ && isRunning_->load() != 0;
  s.Endpoints.push_back(EndpointLine(endpoints_.Main, endpoints_.UseHTTP, ""));
  for (const auto& a : endpoints_.Additionals)
    s.Endpoints.push_back(EndpointLine(a, endpoints_.UseHTTP, "Additional: "));
  std::map<std::string, std::vector<Source>> groups;
  // The map iterates by name; this list keeps the order in which names first turn up. Sources
  // named web, api, web give web with two sources, then api.
  std::vector<std::string> order;
  for (const auto& src : sources_ ? sources_->GetSources() : std::vector<std::shared_ptr<config::LogSource>>{}) {
    if (src->IsHiddenFromStatus()) continue;
    Source out;
    out.BytesRead = src->BytesRead.load();
    // The latencies end up as whole numbers: 2500000 becomes 2, and a positive value below 1000000
    // becomes 0.
    out.AllTimeAvgLatency = src->LatencyStats.AllTimeAvg() / 1000000;
    out.AllTimePeakLatency = src->LatencyStats.AllTimePeak() / 1000000;
    out.RecentAvgLatency = src->LatencyStats.MovingAvg() / 1000000;
    out.RecentPeakLatency = src->LatencyStats.MovingPeak() / 1000000;
    if (const auto& c = src->Config) {
      out.Type = c->Type;
      auto joinList = [](const std::vector<std::string>& v) { return Join(v); };
      if (c->Type == "tcp" || c->Type == "udp") {
        // The port stays outside the text map, so the filter on empty values below can't drop it
        // and ToJSON can write it as a number, even when it is 0.
        out.HasPort = true;
        out.Port = c->Port;
      } else if (c->Type == "file") {
        out.Configuration = {{"Path", c->Path}, {"TailingMode", c->TailingMode}, {"Identifier", c->Identifier}};
      } else if (c->Type == "docker") {
        out.Configuration = {{"Image", c->Image}, {"Label", c->Label}, {"Name", c->Name}};
      } else if (c->Type == "journald") {
        out.Configuration = {{"IncludeUnits", joinList(c->IncludeUnits)}, {"ExcludeUnits", joinList(c->ExcludeUnits)}};
      } else if (c->Type == "windows_event") {
        out.Configuration = {{"ChannelPath", c->ChannelPath}, {"Query", c->Query}};
      }
      std::erase_if(out.Configuration, [](const auto& kv) { return kv.second.empty(); });
    }
    if (src->Status.IsPending()) {
      out.Status = "Pending";
    } else if (src->Status.IsSuccess()) {
      out.Status = "OK";
    } else if (src->Status.IsError()) {
      out.Status = src->Status.GetError();
    }
    out.Inputs = src->GetInputs();
    out.Messages = src->Messages.GetMessages();
    out.Info = src->GetInfoStatus();
    // Must run before the next line, whose operator[] creates the group; after it, contains would
    // be true for every name and the order would stay empty.
    if (!groups.contains(src->Name)) order.push_back(src->Name);
    groups[src->Name].push_back(std::move(out));
  }
  for (const auto& name : order) s.Integrations.push_back({name, std::move(groups[name])});
  for (const char* k : {"LogsProcessed", "LogsSent", "BytesSent", "EncodedBytesSent"}) {
    s.StatusMetrics[k] = IntVar(logsExpVars_, k);
  }
  if (errors_) s.Errors = errors_->GetMessages();
  if (warnings_) s.Warnings = warnings_->GetMessages();
  s.UseHTTP = endpoints_.UseHTTP;
  return s;
}

std::string Status::ToJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("is_running", IsRunning);
  w.Field("endpoints", Endpoints);
  w.Key("metrics").BeginObject();
  for (const auto& [k, v] : StatusMetrics) w.Field(k, v);
  w.EndObject();
  w.Key("integrations").BeginArray();
  for (const auto& i : Integrations) {
    w.BeginObject();
    w.Field("name", i.Name);
    w.Key("sources").BeginArray();
    for (const auto& s : i.Sources) {
      w.BeginObject();
      w.Field("bytes_read", s.BytesRead);
      w.Field("all_time_avg_latency", s.AllTimeAvgLatency);
      w.Field("all_time_peak_latency", s.AllTimePeakLatency);
      w.Field("recent_avg_latency", s.RecentAvgLatency);
      w.Field("recent_peak_latency", s.RecentPeakLatency);
      w.Field("type", s.Type);
      w.Key("configuration").BeginObject();
      std::map<std::string, std::string> sorted = s.Configuration;
      // The empty text only puts Port at its sorted place among the keys; the loop writes the
      // integer instead.
      if (s.HasPort) sorted["Port"] = "";
      for (const auto& [k, v] : sorted) {
        if (k == "Port" && s.HasPort) {
          w.Field(k, s.Port);
        } else {
          w.Field(k, v);
        }
      }
      w.EndObject();
      w.Field("status", s.Status);
      w.Field("inputs", s.Inputs);
      w.Field("messages", s.Messages);
      w.Key("info").BeginObject();
      for (const auto& [k, v] : s.Info) w.Field(k, v);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Field("errors", Errors);
  w.Field("warnings", Warnings);
  w.Field("use_http", UseHTTP);
  w.EndObject();
  (void)w.Finish();
  return out;
}

// Gives the same two stores to the builder and the State, so the builder sees what the global
// message functions write. A second Init starts with fresh stores, without the earlier messages.
// The isRunning flag is not owned and must stay valid as long as a builder can read it.
void Init(const std::atomic<int32_t>* isRunning, const config::Endpoints& endpoints,
          std::shared_ptr<config::LogSources> sources, std::shared_ptr<expvar::Map> logsExpVars) {
  auto warnings = std::make_shared<config::Messages>();
  auto errors = std::make_shared<config::Messages>();
  if (logsExpVars) PublishExpvars(logsExpVars);
  auto b = std::make_shared<const Builder>(isRunning, endpoints, std::move(sources), warnings, errors,
                                           std::move(logsExpVars));
  std::lock_guard l(Mu());
  S().builder = std::move(b);
  S().warnings = std::move(warnings);
  S().errors = std::move(errors);
}

// A Get that already copied the builder finishes on its own reference, so the running flag may
// still be read shortly after this returns.
void Clear() {
  std::lock_guard l(Mu());
  S().builder.reset();
  S().warnings.reset();
  S().errors.reset();
}

Status Get() {
  std::shared_ptr<const Builder> b;
  {
    std::lock_guard l(Mu());
    b = S().builder;
  }
  if (!b) return Status{};
  return b->BuildStatus();
}

bool IsRunning() {
  std::lock_guard l(Mu());
  return S().builder && S().builder->Running();
}

std::shared_ptr<config::Messages> GlobalWarnings() {
  std::lock_guard l(Mu());
  return S().warnings;
}

// Writes after releasing the lock, to the store that was current at the copy. If Clear runs in
// between, the message lands in a store that later snapshots no longer show.
void AddGlobalWarning(const std::string& key, const std::string& text) {
  std::shared_ptr<config::Messages> m;
  {
    std::lock_guard l(Mu());
    m = S().warnings;
  }
  if (m) m->AddMessage(key, text);
}

void RemoveGlobalWarning(const std::string& key) {
  std::shared_ptr<config::Messages> m;
  {
    std::lock_guard l(Mu());
    m = S().warnings;
  }
  if (m) m->RemoveMessage(key);
}

void AddGlobalError(const std::string& key, const std::string& text) {
  std::shared_ptr<config::Messages> m;
  {
    std::lock_guard l(Mu());
    m = S().errors;
  }
  if (m) m->AddMessage(key, text);
}

bool HasGlobalErrors() {
  std::lock_guard l(Mu());
  return S().errors != nullptr;
}

void SetActiveTransport(Transport t) {
  std::lock_guard l(Mu());
  S().transport = std::move(t);
}

Transport GetActiveTransport() {
  std::lock_guard l(Mu());
  return S().transport;
}

}  // namespace kelvane::logs::status
