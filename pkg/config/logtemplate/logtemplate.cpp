/*
 * Collects logger settings by name and renders them into one JSON document with a minimum level,
 * named formats and a list of outputs. The setters and Render share one map under one mutex, and
 * Render holds it throughout, so a document never mixes two states. The patterns are expanded
 * twice, first by Sprintf here and later by the logger that reads them. That is why their verbs
 * are written with a doubled percent sign and why inserted names go through FormatLiteral.
 */
#include "pkg/config/logtemplate/logtemplate.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/strfmt.h"

namespace kelvane::logtemplate {

namespace {

// Returns the text with its quotes and escapes. Invalid UTF-8 is replaced, where the default
// handler of the library would throw.
std::string JSONString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale; bytes of other characters pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Doubles each percent sign so that the logger prints it and does not take it for a verb: "50%"
// becomes "50%%".
std::string FormatLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Sprintf turns each %% into a single % and leaves its arguments alone, so a sign doubled by
// FormatLiteral stays doubled in the result.
std::string SyslogCommonFormat(std::string_view logger_name, bool rfc5424) {
  return util::Sprintf("%%CustomSyslogHeader(20,%v) %s | %%LEVEL | (%%ShortFilePath:%%Line in %%FuncShort) | "
                       "%%ExtraTextContext%%Msg%%n",
                       rfc5424, FormatLiteral(logger_name));
}

// The name is lowered, then quoted as JSON, then has its percent signs doubled: Core%1 ends as
// "core%%1", quotes included. The pattern puts no quotes of its own around the name for that
// reason.
std::string SyslogJSONFormat(std::string_view logger_name, bool rfc5424) {
  return util::Sprintf(
      "%%CustomSyslogHeader(20,%v) {\"agent\":%s,\"level\":\"%%LEVEL\",\"relfile\":\"%%ShortFilePath\","
      "\"line\":\"%%Line\",\"msg\":%%QuoteMsg%%ExtraJSONContext}%%n",
      rfc5424, FormatLiteral(JSONString(Lower(logger_name))));
}

// The last value set under a name wins.
void Config::setValue(std::string_view name, Value value) {
  util::MutexLock lock(mu_);
  settings_.insert_or_assign(std::string(name), std::move(value));
}

// Returns a copy, which stays usable after the lock is released.
std::optional<Value> Config::value(std::string_view name) const {
  util::MutexLock lock(mu_);
  auto it = settings_.find(name);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

void Config::SetLogLevel(std::string_view level) { setValue("logLevel", std::string(level)); }

void Config::EnableConsoleLog(bool enabled) { setValue("consoleLoggingEnabled", enabled); }

// Writes all three under one lock, so Render cannot pair a new file with old limits. Three calls
// of setValue would release the lock in between.
void Config::EnableFileLogging(std::string_view file, uint64_t max_size, uint64_t max_rolls) {
  util::MutexLock lock(mu_);
  settings_.insert_or_assign("logfile", std::string(file));
  settings_.insert_or_assign("maxsize", max_size);
  settings_.insert_or_assign("maxrolls", max_rolls);
}

void Config::ConfigureSyslog(std::string_view uri, bool use_tls) {
  util::MutexLock lock(mu_);
  settings_.insert_or_assign("syslogURI", std::string(uri));
  settings_.insert_or_assign("syslogUseTLS", use_tls);
}

std::expected<std::string, util::Error> Config::Render() const {
  util::MutexLock lock(mu_);
  // Absent settings give the default, or an error when required. A stored value of another type is
  // an error even for an optional setting, since get_if matches the exact type: maxsize must be
  // held as uint64_t.
  auto get = [&]<class T>(const char* name, T def, bool required) REQUIRES(mu_) -> std::expected<T, util::Error> {
    auto it = settings_.find(std::string_view(name));
    if (it == settings_.end()) {
      if (required) return std::unexpected(util::Errorf("logger configuration is missing %q", name));
      return def;
    }
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::unexpected(util::Errorf("logger configuration is missing %q", name));
  };
  auto name = get("loggerName", std::string(), true);
  auto format = get("format", std::string("common"), false);
  auto rfc = get("syslogRFC", false, false);
  auto json_format = get("jsonFormat", std::string(), true);
  auto common_format = get("commonFormat", std::string(), true);
  auto level = get("logLevel", std::string(), true);
  auto console = get("consoleLoggingEnabled", false, false);
  auto file = get("logfile", std::string(), false);
  auto max_size = get("maxsize", uint64_t{0}, false);
  auto max_rolls = get("maxrolls", uint64_t{0}, false);
  auto uri = get("syslogURI", std::string(), false);
  auto tls = get("syslogUseTLS", false, false);
  // Null stands for a setting that was read well. The first error in this order is returned, and
  // the values may be dereferenced only after this loop.
  for (const util::Error* err : {name ? nullptr : &name.error(), format ? nullptr : &format.error(),
                                 rfc ? nullptr : &rfc.error(), json_format ? nullptr : &json_format.error(),
                                 common_format ? nullptr : &common_format.error(), level ? nullptr : &level.error(),
                                 console ? nullptr : &console.error(), file ? nullptr : &file.error(),
                                 max_size ? nullptr : &max_size.error(), max_rolls ? nullptr : &max_rolls.error(),
                                 uri ? nullptr : &uri.error(), tls ? nullptr : &tls.error()}) {
    if (err) return std::unexpected(*err);
  }
  // Any format other than json, including an unknown word, is treated as common.
  const std::string kind = *format == "json" ? "json" : "common";

  nlohmann::json doc;
  doc["minlevel"] = *level;
  doc["formats"] = {
      {"common", *common_format},
      {"json", *json_format},
      {"syslog-common", SyslogCommonFormat(*name, *rfc)},
      {"syslog-json", SyslogJSONFormat(*name, *rfc)},
  };
  auto outputs = nlohmann::json::array();
  // The library turns a list of pairs with text keys into an object, so each output becomes one
  // object in the array.
  if (*console) outputs.push_back({{"type", "console"}, {"format", kind}});
  // An empty path counts as no file logging.
  if (!file->empty()) {
    outputs.push_back(
        {{"type", "rollingfile"}, {"format", kind}, {"path", *file}, {"maxsize", *max_size}, {"maxrolls", *max_rolls}});
  }
  // Presence decides here, not content: an empty URI set through ConfigureSyslog still adds a
  // syslog output.
  if (settings_.contains(std::string_view("syslogURI"))) {
    // The format name must match one of the two syslog entries above. The TLS flag is written as
    // text, unlike the numeric limits of the file output.
    outputs.push_back(
        {{"type", "syslog"}, {"format", "syslog-" + kind}, {"uri", *uri}, {"tls", *tls ? "true" : "false"}});
  }
  doc["outputs"] = std::move(outputs);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane::logtemplate
