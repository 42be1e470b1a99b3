// Logger set-up from the configuration: the main logger ("CORE" for the
// agent and its commands) and the Java fetcher's logger ("BEANPOLL"), their
// line formats, outputs (console, rolling file, syslog) and level changes
// at run time.
//
//   if (auto err = config::SetupLogger(cfg, "CORE", cfg.GetString("log_level"), cfg.GetString("log_file"),
//                                      config::GetSyslogURI(cfg), cfg.GetBool("syslog_rfc"),
//                                      cfg.GetBool("log_to_console"), cfg.GetBool("log_format_json")))
//     return err;
//
// Settings read here: log_file_max_size, log_file_max_rolls,
// log_format_rfc3339, syslog_pem, syslog_key, syslog_tls_verify,
// flare_stripped_keys (and log_to_syslog, syslog_uri in GetSyslogURI).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/config/logtemplate/logtemplate.h"
#include "pkg/util/error.h"
#include "pkg/util/log/backend/backend.h"
#include "pkg/util/log/syslog/syslog.h"

namespace kelvane::config {

using LoggerName = std::string;

inline constexpr std::string_view kCoreLoggerName = "CORE";
inline constexpr std::string_view kJMXLoggerName = "BEANPOLL";

// Lower-cased, "warning" read as "warn"; one of trace, debug, info, warn,
// error, critical, off, else "unknown log level: %s".
[[nodiscard]] std::expected<std::string, util::Error> validateLogLevel(std::string_view level);

// Text and JSON line formats of a logger (the Java fetcher's lines carry
// the message alone). `rfc3339` chooses the RFC 3339 time stamp.
std::string buildCommonFormat(std::string_view logger_name, bool rfc3339);
std::string buildJSONFormat(std::string_view logger_name, bool rfc3339);

// The client key pair named by syslog_pem and syslog_key: none when both
// are empty, "Both a PEM certificate and key must be specified to enable
// TLS" when one is, else the loaded pair or the loading error.
[[nodiscard]] std::expected<syslog::KeyPairPtr, util::Error> getSyslogTLSKeyPair(Config& cfg);

[[nodiscard]] std::expected<std::shared_ptr<logtemplate::Config>, util::Error> buildLoggerConfig(
    Config& cfg, const LoggerName& logger_name, std::string_view level, std::string_view log_file,
    std::string_view syslog_uri, bool syslog_rfc, bool log_to_console, bool json_format);

// Renders the record and builds the back-end logger from it.
[[nodiscard]] std::expected<std::shared_ptr<backend::Logger>, util::Error> GenerateLoggerInterface(
    const logtemplate::Config& c);

// Sets up the main logger: the facade publishes it and replays the calls
// made before; the keys of flare_stripped_keys join the scrubber.
util::Error SetupLogger(Config& cfg, const LoggerName& logger_name, std::string_view level, std::string_view log_file,
                        std::string_view syslog_uri, bool syslog_rfc, bool log_to_console, bool json_format);
// Sets up the Java fetcher's logger; replays nothing.
util::Error SetupJMXLogger(Config& cfg, const LoggerName& logger_name, std::string_view level,
                           std::string_view log_file, std::string_view syslog_uri, bool syslog_rfc,
                           bool log_to_console, bool json_format);

// Changes the main logger's level at run time; no line written meanwhile
// is lost. The Java fetcher's logger keeps its level. Errors: "unknown log
// level: %s", "cannot change loglevel: logger not initialized".
util::Error ChangeLogLevel(std::string_view level);

// The syslog destination callers pass to the set-up: empty unless
// log_to_syslog is true; then syslog_uri, or the local socket
// "unixgram:///dev/log" when that is empty.
std::string GetSyslogURI(Config& cfg);

// Turns a server's error-log lines into error log entries.
struct ErrorLogWriter {
  int AdditionalDepth = 0;

  // Logs the text without surrounding white space at error level and
  // reports every byte as written (it never fails; a writer's shape).
  [[nodiscard]] std::expected<size_t, util::Error> Write(
      std::string_view bytes, std::source_location at = std::source_location::current()) const;
};

// Forgets the kept logger records (tests).
void ResetLoggerSetupForTest();

}  // namespace kelvane::config
