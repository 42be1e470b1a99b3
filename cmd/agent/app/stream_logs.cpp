#include "cmd/agent/app/stream_logs.h"

#include <atomic>
#include <mutex>
#include "pkg/util/nlohmann/json.h"

#include "pkg/logs/diagnostic/receiver.h"
#include "pkg/util/log/log.h"

namespace kelvane::agent::app {
namespace {

std::mutex gSourceMu;
LogStreamSourceFn gSource;

std::shared_ptr<LogStreamSource> CurrentSource() {
  std::lock_guard<std::mutex> l(gSourceMu);
  return gSource ? gSource() : nullptr;
}

// One client's stream. It holds the receiver switched on until Close.
class LogStream final : public api::BodyStream {
 public:
  LogStream(std::shared_ptr<LogStreamSource> src, LogStreamFilters f) : src_(std::move(src)), filters_(std::move(f)) {}
  ~LogStream() override { Close(); }

  bool Read(std::string& out) override { return src_->ReadLines(filters_, out); }
  void SetWaker(std::function<void()> wake) override { src_->SetWaker(std::move(wake)); }
  void Close() override {
    if (closed_.exchange(true)) return;
    src_->SetWaker({});
    (void)src_->SetEnabled(false);  // already off only if the agent switched it
  }

 private:
  std::shared_ptr<LogStreamSource> src_;
  const LogStreamFilters filters_;
  std::atomic<bool> closed_{false};
};

// The optional JSON body; an empty body leaves every filter empty.
std::expected<LogStreamFilters, std::string> ReadFilters(const std::string& body) {
  LogStreamFilters f;
  if (body.empty()) return f;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) {
      if (j.is_null()) return f;
      return std::unexpected("json: cannot read " + std::string(j.type_name()) + " as the stream's filters");
    }
    auto text = [&](const char* key, std::string& dst) -> std::expected<void, std::string> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return {};
      if (!it->is_string()) {
        return std::unexpected(std::string("json: cannot read ") + it->type_name() + " as the text of \"" + key + "\"");
      }
      dst = it->get<std::string>();
      return {};
    };
    for (auto [key, dst] : {std::pair{"name", &f.name}, {"type", &f.type}, {"source", &f.source}}) {
      if (auto r = text(key, *dst); !r) return std::unexpected(r.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return f;
}

class DiagnosticSource final : public LogStreamSource {
 public:
  explicit DiagnosticSource(std::shared_ptr<logs::diagnostic::BufferedMessageReceiver> r) : r_(std::move(r)) {}
  bool SetEnabled(bool on) override { return r_->SetEnabled(on); }
  bool ReadLines(const LogStreamFilters& f, std::string& out) override {
    return r_->TakeLines(logs::diagnostic::Filters{f.name, f.type, f.source}, out);
  }
  void SetWaker(std::function<void()> wake) override { r_->SetOnQueued(std::move(wake)); }

 private:
  std::shared_ptr<logs::diagnostic::BufferedMessageReceiver> r_;
};

}  // namespace

std::shared_ptr<LogStreamSource> NewDiagnosticStreamSource(
    std::shared_ptr<logs::diagnostic::BufferedMessageReceiver> receiver) {
  return std::make_shared<DiagnosticSource>(std::move(receiver));
}

void SetLogStreamSource(LogStreamSourceFn fn) {
  std::lock_guard<std::mutex> l(gSourceMu);
  gSource = std::move(fn);
}

api::Response StreamLogs(const api::Request& req) {
  log::Info("Got a request for stream logs.");
  std::shared_ptr<LogStreamSource> src = CurrentSource();
  if (!src) {
    log::Info("Logs agent is not running - can't stream logs");
    return api::ErrorReply(405, "The logs agent is not running");
  }
  if (!src->SetEnabled(true)) {
    log::Info("Logs are already streaming. Dropping connection.");
    return api::ErrorReply(405, "Another client is already streaming logs.");
  }
  auto filters = ReadFilters(req.body);
  if (!filters) {
    (void)src->SetEnabled(false);
    auto msg = log::Errorf("Error while unmarshaling JSON from request body: %s", filters.error());
    return api::ErrorReply(500, msg.message());
  }
  // The server sends it chunked ("Transfer-Encoding: chunked").
  api::Response resp;
  resp.stream = std::make_shared<LogStream>(std::move(src), std::move(*filters));
  return resp;
}

}  // namespace kelvane::agent::app
