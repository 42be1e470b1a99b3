#include "platform/eventlog/eventlog.h"

#include <syslog.h>

#include <map>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::eventlog {
namespace {

class SyslogSink : public Sink {
 public:
  void Write(const Entry& e) override {
    int priority = e.type == EventType::Error ? LOG_ERR : e.type == EventType::Warning ? LOG_WARNING : LOG_INFO;
    // openlog keeps the identity pointer: it must outlive the call.
    std::lock_guard lock(mu_);
    ident_ = e.source;
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    ::syslog(priority, "%s", util::Sprintf("event 0x%08X: %s", e.eventID, e.text).c_str());
    ::closelog();
  }

 private:
  std::mutex mu_;
  std::string ident_;
};

std::mutex mu;
std::shared_ptr<Sink> sink;
std::map<std::pair<std::string, uint32_t>, std::string> messages;

std::string Render(const std::string& source, uint32_t id, const std::vector<std::string>& strings) {
  std::string tmpl;
  {
    std::lock_guard lock(mu);
    auto it = messages.find({source, id});
    if (it == messages.end()) {
      std::string joined;
      for (const auto& s : strings) joined += (joined.empty() ? "" : " ") + s;
      return joined;
    }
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

}  // namespace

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
    static SyslogSink syslog_sink;
    syslog_sink.Write(e);
    return {};
  }
  out->Write(e);
  return {};
}

}  // namespace kelvane::platform::eventlog
