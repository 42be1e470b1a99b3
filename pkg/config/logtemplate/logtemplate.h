// The configuration record of one logger: the settings that the logger
// set-up collects, rendered into the configuration text of the logging
// back-end (see pkg/util/log/backend/backend.h).
//
//   logtemplate::Config c;
//   c.setValue("loggerName", "CORE");
//   c.setValue("format", "common");
//   ...
//   c.EnableFileLogging("/var/log/kelvane/agent.log", 10 << 20, 1);
//   auto text = c.Render();
//
// Every operation holds the record's mutex, so a render never sees
// half-written settings.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::logtemplate {

using Value = std::variant<std::string, bool, uint64_t>;

class Config {
 public:
  void setValue(std::string_view name, Value value) EXCLUDES(mu_);
  // The setting, or none.
  std::optional<Value> value(std::string_view name) const EXCLUDES(mu_);

  void SetLogLevel(std::string_view level);
  void EnableConsoleLog(bool enabled);
  void EnableFileLogging(std::string_view file, uint64_t max_size, uint64_t max_rolls) EXCLUDES(mu_);
  void ConfigureSyslog(std::string_view uri, bool use_tls) EXCLUDES(mu_);

  // The back-end configuration: the minimum level, the formats (the
  // record's "commonFormat" and "jsonFormat", and the syslog forms of this
  // logger) and the outputs (console, rolling file, syslog) writing the
  // format named by "format". Error: "logger configuration is missing %q"
  // (or has the wrong type for it).
  [[nodiscard]] std::expected<std::string, util::Error> Render() const EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::map<std::string, Value, std::less<>> settings_ GUARDED_BY(mu_);
};

// `text` as literal text of a line format ("%" doubled).
std::string FormatLiteral(std::string_view text);

// The syslog line formats of a logger. Both begin with the syslog header
// of facility 20 in the RFC 5424 form when `rfc5424`, else the older one.
std::string SyslogCommonFormat(std::string_view logger_name, bool rfc5424);
std::string SyslogJSONFormat(std::string_view logger_name, bool rfc5424);

}  // namespace kelvane::logtemplate
