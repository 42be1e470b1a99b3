#include "platform/eventlog/eventlog.h"

#include <map>
#include <mutex>

#include "pkg/util/strfmt.h"
#include "platform/eventlog/evt.h"
#include "platform/eventlog/journal.h"

namespace kelvane::platform::eventlog {
namespace {

class JournalSink : public Sink {
 public:
  void Write(const Entry& e) override {
    const char* priority = e.type == EventType::Error ? "3" : e.type == EventType::Warning ? "4" : "6";
    std::vector<std::pair<std::string, std::string>> f = {
        {"SYSLOG_IDENTIFIER", e.source},          {"KELVANE_CHANNEL", "Application"},
        {"KELVANE_EVENT_ID", std::to_string(e.eventID)}, {"KELVANE_TASK", std::to_string(e.category)},
        {"PRIORITY", priority}};
    for (const auto& s : e.strings) f.emplace_back("KELVANE_STRING", s);
    f.emplace_back("MESSAGE", e.text);
    (void)SendNative(JournalNamespace(), f);
  }
};

std::mutex mu;
std::shared_ptr<Sink> sink;
std::map<std::pair<std::string, uint32_t>, std::string> messages;

std::string Render(const std::string& source, uint32_t id, const std::vector<std::string>& strings) {
  if (auto m = RegisteredMessage(source, id, strings)) return std::move(*m);
  std::string joined;
  for (const auto& s : strings) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

}  // namespace

std::optional<std::string> RegisteredMessage(std::string_view source, uint32_t id,
                                             const std::vector<std::string>& strings) {
  std::string tmpl;
  {
    std::lock_guard lock(mu);
    auto it = messages.find({std::string(source), id});
    if (it == messages.end()) return std::nullopt;
    tmpl = it->second;
  }
  std::string out;
  for (size_t i = 0; i < tmpl.size(); i++) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] >= '1' && tmpl[i + 1] <= '9') {
      size_t n = static_cast<size_t>(tmpl[i + 1] - '1');
      if (n < strings.size()) out += strings[n];
      i++;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

void SetSink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void RegisterMessage(std::string_view source, uint32_t event_id, std::string_view text) {
  std::lock_guard lock(mu);
  messages[{std::string(source), event_id}] = std::string(text);
}

std::expected<Source, util::Error> Source::Register(std::string_view name) {
  if (name.empty()) return std::unexpected(util::Error("The parameter is incorrect."));
  Source s;
  s.name_ = std::string(name);
  return s;
}

util::Error Source::Report(EventType type, uint16_t category, uint32_t event_id,
                           const std::vector<std::string>& strings) {
  if (name_.empty()) return util::Error("The handle is invalid.");
  Entry e{name_, type, category, event_id, strings, Render(name_, event_id, strings)};
  std::shared_ptr<Sink> out;
  {
    std::lock_guard lock(mu);
    out = sink;
  }
  if (!out) {
    static JournalSink journal_sink;
    journal_sink.Write(e);
    return {};
  }
  out->Write(e);
  return {};
}

}  // namespace kelvane::platform::eventlog
