#include "pkg/config/setup_logger.h"

#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"

namespace kelvane::config {

namespace {

struct SetupState {
  util::Mutex mu;  // serialises set-ups and level changes
  std::shared_ptr<logtemplate::Config> mainConfig GUARDED_BY(mu);
  std::shared_ptr<logtemplate::Config> jmxConfig GUARDED_BY(mu);
  std::shared_ptr<backend::Logger> jmxLogger GUARDED_BY(mu);
};

SetupState& State() {
  static auto* s = new SetupState();
  return *s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DateFormat(bool rfc3339) { return rfc3339 ? "%DateRFC3339" : "%Date"; }

// Lets the old logger write out what it holds once nothing sends it lines.
void Retire(const std::shared_ptr<backend::Logger>& old) {
  if (old) old->Close();
}

}  // namespace

std::expected<std::string, util::Error> validateLogLevel(std::string_view level) {
  std::string name = Lower(level);
  if (name == "warning") name = "warn";
  if (!log::ParseLevel(name)) return std::unexpected(util::Errorf("unknown log level: %s", name));
  return name;
}

std::string buildCommonFormat(std::string_view logger_name, bool rfc3339) {
  if (logger_name == kJMXLoggerName) return "%Msg%n";
  return DateFormat(rfc3339) + " | " + logtemplate::FormatLiteral(logger_name) +
         " | %LEVEL | (%ShortFilePath:%Line in %FuncShort) | %ExtraTextContext%Msg%n";
}

std::string buildJSONFormat(std::string_view logger_name, bool rfc3339) {
  if (logger_name == kJMXLoggerName) return "{\"msg\":%QuoteMsg}%n";
  std::string agent;
  util::AppendJsonString(agent, Lower(logger_name), /*escape_html=*/false);
  return "{\"agent\":" + logtemplate::FormatLiteral(agent) + ",\"time\":\"" + DateFormat(rfc3339) +
         "\",\"level\":\"%LEVEL\",\"file\":\"%ShortFilePath\",\"line\":\"%Line\",\"func\":\"%FuncShort\","
         "\"msg\":%QuoteMsg%ExtraJSONContext}%n";
}

std::expected<syslog::KeyPairPtr, util::Error> getSyslogTLSKeyPair(Config& cfg) {
  if (!cfg.IsSet("syslog_pem") || !cfg.IsSet("syslog_key")) return syslog::KeyPairPtr();
  const std::string pem = cfg.GetString("syslog_pem");
  const std::string key = cfg.GetString("syslog_key");
  if (pem.empty() && key.empty()) return syslog::KeyPairPtr();
  if (pem.empty() || key.empty()) {
    return std::unexpected(util::Error("Both a PEM certificate and key must be specified to enable TLS"));
  }
  return syslog::LoadX509KeyPair(pem, key);
}

std::expected<std::shared_ptr<logtemplate::Config>, util::Error> buildLoggerConfig(
    Config& cfg, const LoggerName& logger_name, std::string_view level, std::string_view log_file,
    std::string_view syslog_uri, bool syslog_rfc, bool log_to_console, bool json_format) {
  const bool rfc3339 = cfg.GetBool("log_format_rfc3339");
  auto c = std::make_shared<logtemplate::Config>();
  c->setValue("loggerName", logger_name);
  c->setValue("format", std::string(json_format ? "json" : "common"));
  c->setValue("syslogRFC", syslog_rfc);
  c->setValue("jsonFormat", buildJSONFormat(logger_name, rfc3339));
  c->setValue("commonFormat", buildCommonFormat(logger_name, rfc3339));
  c->SetLogLevel(level);
  c->EnableConsoleLog(log_to_console);
  const int64_t rolls = cfg.GetInt("log_file_max_rolls");
  c->EnableFileLogging(log_file, cfg.GetSizeInBytes("log_file_max_size"), rolls > 0 ? static_cast<uint64_t>(rolls) : 0);
  if (!syslog_uri.empty()) {
    auto pair = getSyslogTLSKeyPair(cfg);
    if (!pair) return std::unexpected(pair.error());
    if (*pair) syslog::SetTLSClientSettings(*pair, cfg.GetBool("syslog_tls_verify"));
    c->ConfigureSyslog(syslog_uri, *pair != nullptr);
  }
  return c;
}

std::expected<std::shared_ptr<backend::Logger>, util::Error> GenerateLoggerInterface(const logtemplate::Config& c) {
  auto text = c.Render();
  if (!text) return std::unexpected(text.error());
  return backend::NewLoggerFromConfig(*text);
}

util::Error SetupLogger(Config& cfg, const LoggerName& logger_name, std::string_view level, std::string_view log_file,
                        std::string_view syslog_uri, bool syslog_rfc, bool log_to_console, bool json_format) {
  auto name = validateLogLevel(level);
  if (!name) return name.error();
  auto& s = State();
  util::MutexLock lock(s.mu);
  auto record = buildLoggerConfig(cfg, logger_name, *name, log_file, syslog_uri, syslog_rfc, log_to_console, json_format);
  if (!record) return record.error();
  s.mainConfig = *record;
  auto logger = GenerateLoggerInterface(**record);
  if (!logger) return logger.error();
  // The facade moves to the new logger first; the previous one then writes
  // out what it still holds, so no line lands in a closed logger.
  auto previous = backend::ReplaceDefault(*logger);
  if (previous) previous->Flush();
  log::SetupLogger(*logger, *name);
  Retire(previous);
  const StringList stripped = cfg.GetStringSlice("flare_stripped_keys");
  if (!stripped.empty()) {
    if (util::Error err = scrubber::AddStrippedKeys(stripped)) {
      log::Warnf("flare_stripped_keys ignored: %v", err);
    }
  }
  return {};
}

util::Error SetupJMXLogger(Config& cfg, const LoggerName& logger_name, std::string_view level,
                           std::string_view log_file, std::string_view syslog_uri, bool syslog_rfc,
                           bool log_to_console, bool json_format) {
  auto name = validateLogLevel(level);
  if (!name) return name.error();
  auto& s = State();
  util::MutexLock lock(s.mu);
  auto record = buildLoggerConfig(cfg, logger_name, *name, log_file, syslog_uri, syslog_rfc, log_to_console, json_format);
  if (!record) return record.error();
  s.jmxConfig = *record;
  auto logger = GenerateLoggerInterface(**record);
  if (!logger) return logger.error();
  auto previous = std::exchange(s.jmxLogger, *logger);
  if (previous) previous->Flush();
  log::SetupJMXLogger(*logger, *name);
  Retire(previous);
  return {};
}

util::Error ChangeLogLevel(std::string_view level) {
  auto name = validateLogLevel(level);
  if (!name) return name.error();
  auto& s = State();
  util::MutexLock lock(s.mu);
  if (!s.mainConfig) return util::Error("cannot change loglevel: logger not initialized");
  s.mainConfig->SetLogLevel(*name);
  auto logger = GenerateLoggerInterface(*s.mainConfig);
  if (!logger) return logger.error();
  auto previous = backend::ReplaceDefault(*logger);
  if (previous) previous->Flush();
  if (util::Error err = log::ChangeLogLevel(*logger, *name)) {
    backend::ReplaceDefault(previous);
    Retire(*logger);
    return err;
  }
  Retire(previous);
  return {};
}

std::string GetSyslogURI(Config& cfg) {
  if (!cfg.GetBool("log_to_syslog")) return "";
  std::string uri = cfg.GetString("syslog_uri");
  if (uri.empty()) uri = "unixgram:///dev/log";
  return uri;
}

std::expected<size_t, util::Error> ErrorLogWriter::Write(std::string_view bytes, std::source_location at) const {
  std::string_view text = bytes;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  const size_t last = text.find_last_not_of(kSpace);
  text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  log::ErrorStackDepth(log::DepthAt(AdditionalDepth, at), text);
  return bytes.size();
}

void ResetLoggerSetupForTest() {
  auto& s = State();
  util::MutexLock lock(s.mu);
  s.mainConfig.reset();
  s.jmxConfig.reset();
  if (s.jmxLogger) s.jmxLogger->Close();
  s.jmxLogger.reset();
  if (auto old = backend::ReplaceDefault(nullptr)) old->Close();
}

}  // namespace kelvane::config
