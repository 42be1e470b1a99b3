// Syslog output of the logging back-end: the header of each line, the
// connection to a syslog server or local socket, and the receiver that the
// back-end hands formatted lines to.
//
//   syslog::SyslogReceiver out;
//   if (auto err = out.AfterParse({{"uri", "udp://127.0.0.1:514"}, {"tls", "false"}})) ...
//   out.ReceiveMessage("<166>agent[42]: CORE | INFO | ... | hello\n", log::LogLevel::Info);
//
// Diagnostics of this output go to standard output, never through the
// logger (the logger is what is writing).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/log/log.h"

namespace kelvane::syslog {

// The syslog severity of a level: trace, debug and off 7, info 6, warn 4,
// error 3, critical 2.
int Severity(log::LogLevel level);

// ---- Header ------------------------------------------------------------------

// The header placeholder of one line format. Parameters "facility,rfc":
// the facility is a decimal number from 0 to 23 (else 20); the RFC 5424
// form is used when the second part is exactly "true". Any other number of
// parts prints "badly formatted syslog header parameters - using defaults"
// on standard output and uses facility 20 and the older form.
class HeaderFormatter {
 public:
  HeaderFormatter(std::string_view params, std::string app_name, int pid);

  // "<PRI>1 app pid - -" (RFC 5424) or "<PRI>app[pid]:".
  std::string Format(log::LogLevel level) const;
  // "<PRI>" alone.
  std::string Priority(log::LogLevel level) const;

  int facility() const { return facility_; }
  bool rfc5424() const { return rfc_; }

 private:
  int facility_ = 20;
  bool rfc_ = false;
  std::string app_;
  int pid_ = 0;
};

// The header placeholder for this process: the application name is the
// last element of the path the program was started by, the process id its
// own.
HeaderFormatter createSyslogHeaderFormatter(std::string_view params);

// ---- TLS client settings -------------------------------------------------------

// A client certificate with its private key, loaded from PEM files.
class KeyPair;
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// Loads the X.509 certificate and its private key; fails when either file
// cannot be read or parsed, or when the key does not match the
// certificate.
[[nodiscard]] std::expected<KeyPairPtr, util::Error> LoadX509KeyPair(const std::string& cert_file,
                                                                     const std::string& key_file);

// Sets the process-wide TLS client settings used by every later TLS
// connection: the client key pair and whether the server's certificate is
// verified against the system's trusted roots (and its name against the
// URI's host).
void SetTLSClientSettings(KeyPairPtr pair, bool verify);
// Verification against extra PEM roots instead of the system's (tests).
util::Error SetTLSRootsForTest(const std::string& ca_file);

// ---- Connection ----------------------------------------------------------------

struct URI {
  std::string scheme;  // lower-cased
  std::string host;    // without brackets
  std::string port;
  std::string path;
  std::string text;  // as given
};

// Parses an absolute URI ("udp://host:514", "unix:///dev/log") or an
// absolute path (no scheme).
[[nodiscard]] std::expected<URI, util::Error> ParseURI(std::string_view text);

// One open connection; every line is one write.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual util::Error Write(std::string_view data) = 0;
};

// Schemes "udp", "tcp" (TLS with the process-wide client settings when
// `tls`), "unix" and "unixgram" (the path, as a datagram socket and then as
// a stream socket). Anything else, and every attempt failing: "Unable to
// connect to syslog".
[[nodiscard]] std::expected<std::unique_ptr<Conn>, util::Error> getSyslogConnection(const URI& uri, bool tls);

// Connect and write time limits of stream connections: a server that stops
// reading must not stall the logger for ever.
inline constexpr util::Duration kConnectTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kWriteTimeout = std::chrono::seconds(10);

// ---- Receiver ------------------------------------------------------------------

// The custom output "syslog". Called by the back-end's writer task only,
// one line at a time.
class SyslogReceiver {
 public:
  // Attributes "uri" and "tls". A URI that cannot be read disables the
  // output and fails with "bad syslog receiver configuration - disabling";
  // a failed first connection is printed and the output starts without
  // one.
  util::Error AfterParse(const std::map<std::string, std::string>& attributes);
  util::Error Close();
  void Flush() {}
  // Writes the line in one write; after a failed write, reconnects once and
  // writes it again (printing "Retried: <line>"), else the line is lost and
  // the error returned.
  util::Error ReceiveMessage(std::string_view line, log::LogLevel level);

  bool enabled() const { return enabled_; }
  bool connected() const { return conn_ != nullptr; }

 private:
  bool enabled_ = false;
  std::optional<URI> uri_;
  bool tls_ = false;
  std::unique_ptr<Conn> conn_;
};

}  // namespace kelvane::syslog
