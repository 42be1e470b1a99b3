// The BER decoding of SNMP messages that the traps server needs: the
// version of any message, then the community and PDU of a version 1 or 2c
// message, its variables, and the response that acknowledges an
// InformRequest.
//
//   auto head = ber::DecodeVersion(datagram);            // version first
//   if (head && head->Version == ber::kVersion2c) {
//     auto msg = ber::DecodeV2(head->Rest);               // community, PDU
//     std::vector<Variable> vars;
//     if (msg && !ber::DecodeVariables(msg->VarBinds, vars)) ...
//   }
//
// Only definite lengths and single-byte tags are read; every length is
// checked against what is left of its enclosing value, and the message's
// structure is fixed, so nesting never goes deeper than the value inside
// an opaque inside a variable. Version 3 messages are never read beyond
// their version. Messages are at most kMaxMessageSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/snmp/traps/packet.h"
#include "pkg/util/error.h"

namespace kelvane::snmp::traps::ber {

inline constexpr size_t kMaxMessageSize = 4096;

// The version field: 0 for SNMPv1, 1 for SNMPv2c, 3 for SNMPv3.
inline constexpr int64_t kVersion1 = 0;
inline constexpr int64_t kVersion2c = 1;
inline constexpr int64_t kVersion3 = 3;

// PDU tags.
inline constexpr uint8_t kGetResponse = 0xa2;
inline constexpr uint8_t kTrapV1 = 0xa4;
inline constexpr uint8_t kInformRequest = 0xa6;
inline constexpr uint8_t kTrapV2 = 0xa7;

struct Head {
  int64_t Version = 0;
  std::string_view Rest;  // what follows the version inside the message
};

// The message's outer SEQUENCE and its version.
[[nodiscard]] std::expected<Head, util::Error> DecodeVersion(std::string_view datagram);

struct V2Message {
  std::string_view Community;
  uint8_t PduType = 0;
  std::string_view RequestID;  // the INTEGER's content bytes
  std::string_view VarBinds;   // the content of the variable list
};

// The community and the PDU of a version 1 or 2c message (`rest` from
// DecodeVersion), for a PDU of the version 2 shape (any but the version 1
// trap).
[[nodiscard]] std::expected<V2Message, util::Error> DecodeV2(std::string_view rest);

// Whether DecodeVariables would decode `varBinds` (V2Message::VarBinds),
// found without building the variables; `count` gets how many it holds.
[[nodiscard]] util::Error CheckVariables(std::string_view varBinds, size_t* count);

// Appends the variables of `varBinds` (V2Message::VarBinds) to `out`.
[[nodiscard]] util::Error DecodeVariables(std::string_view varBinds, std::vector<Variable>& out);

// The GetResponse that acknowledges the InformRequest `inform`: same
// version, community, request ID and variables, no error.
std::string EncodeResponse(const V2Message& inform);

// The OID text of an OBJECT IDENTIFIER's content, as ".1.3.6.1...".
[[nodiscard]] std::expected<std::string, util::Error> DecodeOID(std::string_view content);

}  // namespace kelvane::snmp::traps::ber
