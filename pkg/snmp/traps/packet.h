// The SNMP traps that the traps server accepts, as they travel on its
// packet queue to the logs input for traps.
//
//   std::shared_ptr<traps::PacketChan> packets = traps::GetPacketsChannel();
//   while (auto p = packets->Recv()) {
//     auto record = traps::FormatPacketToJSON(*p);  // see traps.h
//     ...
//   }
//
// A packet holds the variables of the trap and the sender's address; the
// community the trap carried stays with the server, which checked it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/util/chan.h"

namespace kelvane::snmp::traps {

// ASN.1 types of trap variables.
inline constexpr int kAsnInteger = 0x02;
inline constexpr int kAsnOctetString = 0x04;
inline constexpr int kAsnNull = 0x05;
inline constexpr int kAsnObjectIdentifier = 0x06;
inline constexpr int kAsnIPAddress = 0x40;
inline constexpr int kAsnCounter32 = 0x41;
inline constexpr int kAsnGauge32 = 0x42;
inline constexpr int kAsnTimeTicks = 0x43;
inline constexpr int kAsnOpaque = 0x44;
inline constexpr int kAsnNsapAddress = 0x45;
inline constexpr int kAsnCounter64 = 0x46;
inline constexpr int kAsnUinteger32 = 0x47;
inline constexpr int kAsnNoSuchObject = 0x80;
inline constexpr int kAsnNoSuchInstance = 0x81;
inline constexpr int kAsnEndOfMibView = 0x82;

// A byte string (OCTET STRING, an opaque value that is no number).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A variable's value as decoded: nothing (NULL and the exceptions), a
// signed integer (INTEGER), a 32-bit unsigned (Counter32, Gauge32,
// TimeTicks, Unsigned32), a 64-bit unsigned (Counter64), a double or a
// float (opaque floating-point values), bytes, or a text (object
// identifiers as ".1.3.6...", addresses).
using Value = std::variant<std::monostate, int64_t, uint32_t, uint64_t, double, Bytes, std::string, float>;

struct Variable {
  std::string Name;  // the OID, as ".1.3.6..."
  int Type = 0;      // the ASN.1 tag
  Value Val;
};

enum class SnmpVersion { V1, V2c, V3 };

// One accepted trap. The traps server checks the variables and passes them
// on as they came (`VarBinds`, the BER variable list); its reader decodes
// them (FormatPacketToJSON), so that what it allocates it frees itself.
// A packet made with `Variables` filled in needs no `VarBinds`.
struct SnmpPacket {
  SnmpVersion Version = SnmpVersion::V2c;
  std::string VarBinds;
  std::vector<Variable> Variables;
  std::string Addr;  // the sender's IP address
  uint16_t Port = 0;  // and UDP port
};

using PacketChan = util::Chan<SnmpPacket>;

}  // namespace kelvane::snmp::traps
