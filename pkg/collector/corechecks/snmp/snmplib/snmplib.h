// The SNMP client the check, its discovery and the SNMP listener talk
// through, with the helpers that turn its responses into values.
//
//   snmplib::ClientParams p;
//   p.target = "127.0.0.2"; p.port = 161; p.version = snmplib::Version::V2c; p.community = "public";
//   snmplib::Client c(p);
//   if (auto err = c.Connect()) ...;
//   auto pkt = c.Get({"1.3.6.1.2.1.1.2.0"});          // a Packet or why not
//   auto v = snmplib::GetValueFromPDU(pkt->Variables[0]);
//   (void)c.Close();
//
// The library (net-snmp) is initialised on the first Connect, never before,
// and every call into it holds one process-wide lock: the library keeps its
// user table, engine times and request IDs in globals. Waits on the socket
// happen outside that lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/collector/corechecks/snmp/valuestore/valuestore.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::collector::corechecks::snmp::snmplib {

enum class Version { V1, V2c, V3 };
// "1", "2c", "3".
std::string_view VersionName(Version v);

enum class AuthProtocol { None, MD5, SHA, SHA224, SHA256, SHA384, SHA512 };
// AES192/AES256 are the Blumenthal key extension, AES192C/AES256C the Reeder one.
enum class PrivProtocol { None, DES, AES, AES192, AES256, AES192C, AES256C };

// "unsupported authentication protocol: %s" for an unknown name; "" is none.
[[nodiscard]] std::expected<AuthProtocol, util::Error> GetAuthProtocol(std::string_view name);
[[nodiscard]] std::expected<PrivProtocol, util::Error> GetPrivProtocol(std::string_view name);

// Message flags of version 3.
inline constexpr int kNoAuthNoPriv = 0;
inline constexpr int kAuthNoPriv = 1;
inline constexpr int kAuthPriv = 3;

struct ClientParams {
  std::string target;
  uint16_t port = 161;
  std::string community;
  Version version = Version::V2c;
  int64_t timeoutSeconds = 2;
  int64_t retries = 3;
  // Version 3.
  int msgFlags = kNoAuthNoPriv;
  std::string user;
  AuthProtocol authProtocol = AuthProtocol::None;
  std::string authKey;
  PrivProtocol privProtocol = PrivProtocol::None;
  std::string privKey;
  std::string contextName;
  std::string contextEngineID;  // hexadecimal text; empty: discovered
  // The library's own lines go to the trace log (scrubbed).
  bool traceLog = false;
};

// Whether `text` is a context engine ID the client takes whole: an even
// number of hexadecimal digits, after an optional "0x".
bool IsHexEngineID(std::string_view text);

// SMI kinds by their tag.
enum Kind : uint8_t {
  kUnknownType = 0x00,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectIdentifier = 0x06,
  kIPAddress = 0x40,
  kCounter32 = 0x41,
  kGauge32 = 0x42,
  kTimeTicks = 0x43,
  kOpaque = 0x44,
  kNsapAddress = 0x45,
  kCounter64 = 0x46,
  kUinteger32 = 0x47,
  kOpaqueFloat = 0x78,
  kOpaqueDouble = 0x79,
  kNoSuchObject = 0x80,
  kNoSuchInstance = 0x81,
  kEndOfMibView = 0x82,
};
std::string KindName(uint8_t kind);

// One response variable.
struct Variable {
  enum class Repr { None, Int, Bytes, Text, Float32, Float64 };
  std::string Name;  // OID text as received
  uint8_t Type = kUnknownType;
  Repr repr = Repr::None;
  int64_t Int = 0;    // Repr::Int (low 64 bits)
  std::string Bytes;  // Repr::Bytes and Repr::Text
  double Float = 0;   // Repr::Float32 (widened) and Repr::Float64
  // The raw value in its default text form.
  std::string RawString() const;
};

struct Packet {
  int ErrorStatus = 0;
  int ErrorIndex = 0;
  std::vector<Variable> Variables;
};
inline constexpr int kNoSuchName = 2;
// "NoError", "TooBig", "NoSuchName", ...
std::string ErrorStatusName(int status);

class ClientImpl;

// While one lives, requests this thread waits for end with the error
// "request cancelled" once `ctx` is done, instead of running to their time
// limit: discovery and listener workers hold one over their stop.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(const util::Context& ctx);
  ~ScopedRequestContext();
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;

 private:
  const util::Context* previous_;
};

// One SNMP session to one device; used by one task at a time.
class Client {
 public:
  explicit Client(ClientParams params);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientParams& Params() const { return params_; }
  util::Error Connect();
  util::Error Close();
  [[nodiscard]] std::expected<Packet, util::Error> Get(const std::vector<std::string>& oids);
  [[nodiscard]] std::expected<Packet, util::Error> GetNext(const std::vector<std::string>& oids);
  [[nodiscard]] std::expected<Packet, util::Error> GetBulk(const std::vector<std::string>& oids,
                                                           uint32_t maxRepetitions);

 private:
  ClientParams params_;
  std::unique_ptr<ClientImpl> impl_;
};

// One response variable as a value: the OID without leading dots (also on
// failure), the value, or why it cannot be converted.
struct PDUValue {
  std::string oid;
  valuestore::ResultValue value;
  util::Error error;
};
PDUValue GetValueFromPDU(const Variable& v);

// Whether the bytes read as text (printable ASCII, tab, line feed, carriage return).
bool isString(std::string_view bytes);

// "error=%s(code:%d, idx:%d), values=%s"; empty for none.
std::string PacketAsString(const Packet* packet);

// The library's log lines, scrubbed, written to the trace log.
class TraceLevelLogWriter {
 public:
  // Applies the scrub rules; returns the length.
  size_t Write(std::string_view line);
  static std::string Scrub(std::string_view line);
};

// Values of a GET response; exception kinds and unconvertible variables skipped.
valuestore::ScalarResultValuesType ResultToScalarValues(const Packet& packet);

// Values of a GETNEXT/GETBULK response over `columns` (request order), and
// the next OID to request for each column still inside its subtree.
struct ColumnResult {
  valuestore::ColumnResultValuesType values;
  std::vector<std::pair<std::string, std::string>> next;  // column, next OID; column order
};
ColumnResult ResultToColumnValues(const std::vector<std::string>& columns, const Packet& packet);

}  // namespace kelvane::collector::corechecks::snmp::snmplib
