// Test helpers: SNMP messages as the traps server receives them, built
// with a small BER encoder, and messages captured from the net-snmp tools.
//
//   std::string trap = testutil::Message(1, "public", 0xa7,
//       {testutil::UptimeVar(1000), testutil::TrapOIDVar(".1.3.6.1.4.1.8072.2.3.0.1"),
//        testutil::Var(".1.3.6.1.4.1.1", 0x04, "text")});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::snmp::traps::testutil {

inline std::string Unhex(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string TLV(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += {'\x81', static_cast<char>(n)};
  } else {
    out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  }
  out.append(content);
  return out;
}

inline std::string IntContent(int64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
  // Minimal form: drop leading bytes that only repeat the sign.
  while (out.size() > 1 && ((out[0] == 0 && !(out[1] & 0x80)) || (out[0] == '\xff' && (out[1] & 0x80)))) out.erase(0, 1);
  return out;
}

inline std::string UintContent(uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v != 0);
  if (out[0] & 0x80) out.insert(out.begin(), '\0');
  return out;
}

inline std::string OIDContent(std::string_view text) {
  std::vector<uint64_t> arcs;
  uint64_t cur = 0;
  bool any = false;
  for (char c : text) {
    if (c == '.') {
      if (any) arcs.push_back(cur);
      cur = 0;
      any = false;
    } else {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      any = true;
    }
  }
  if (any) arcs.push_back(cur);
  std::string out;
  auto sub = [&](uint64_t v) {
    std::string b(1, static_cast<char>(v & 0x7f));
    for (v >>= 7; v != 0; v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    out += b;
  };
  sub(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) sub(arcs[i]);
  return out;
}

// One variable: its OID, the value's tag and content.
struct RawVar {
  std::string oid;
  uint8_t tag;
  std::string content;
};
inline RawVar Var(std::string oid, uint8_t tag, std::string content) { return {std::move(oid), tag, std::move(content)}; }
inline RawVar UptimeVar(uint32_t ticks) { return {".1.3.6.1.2.1.1.3.0", 0x43, UintContent(ticks)}; }
inline RawVar TrapOIDVar(std::string_view oid) { return {".1.3.6.1.6.3.1.1.4.1.0", 0x06, OIDContent(oid)}; }

// A version 1 or 2c message (`version` 0 or 1) with a PDU of `pduType`.
inline std::string Message(int64_t version, std::string_view community, uint8_t pduType,
                           const std::vector<RawVar>& vars, int64_t requestID = 1234) {
  std::string list;
  for (const RawVar& v : vars) list += TLV(0x30, TLV(0x06, OIDContent(v.oid)) + TLV(v.tag, v.content));
  std::string pdu = TLV(0x02, IntContent(requestID)) + TLV(0x02, IntContent(0)) + TLV(0x02, IntContent(0)) + TLV(0x30, list);
  return TLV(0x30, TLV(0x02, IntContent(version)) + TLV(0x04, community) + TLV(pduType, pdu));
}

// A trap of about 200 bytes with six variables: sysUpTime.0,
// snmpTrapOID.0 and four of the usual kinds.
inline std::string SixVariableTrap(std::string_view community = "public") {
  return Message(1, community, 0xa7,
                 {UptimeVar(123456), TrapOIDVar(".1.3.6.1.6.3.1.1.5.3"),
                  Var(".1.3.6.1.2.1.2.2.1.1.2", 0x02, IntContent(2)),
                  Var(".1.3.6.1.2.1.2.2.1.2.2", 0x04, "GigabitEthernet0/2 uplink to core-sw1"),
                  Var(".1.3.6.1.2.1.31.1.1.1.1.2", 0x04, "Gi0/2 port-channel member"),
                  Var(".1.3.6.1.2.1.2.2.1.8.2", 0x02, IntContent(2))});
}

// Captured from the net-snmp 5.9 tools ("-v2c -c public"):
// snmptrap 1000 .1.3.6.1.4.1.8072.2.3.0.1 with INTEGER -3, STRING "a<b>&c",
// Counter32 4294967295, Unsigned32 7, IpAddress 10.0.0.1, OID
// .1.3.6.1.2.1.2, TimeTicks 12345, Counter64 1099511627776, hex 00ff80.
inline constexpr std::string_view kNetSnmpTrapV2c =
    "3081e302010104067075626c6963a781d502043de04e1b0201000201003081c6300e06082b06010201010300430203e83019060a2b0601"
    "06030101040100060b2b06010401bf08020300013010060b2b06010401bf08020302010201fd301106072b0601040101010406613c623e"
    "2663301006072b060104010102410500ffffffff300c06072b060104010103420107300f06072b06010401010440040a00000130110607"
    "2b06010401010506062b0601020102300d06072b06010401010643023039301106072b0601040101074606010000000000300e06072b06"
    "0104010108040300ff80";
// snmpinform 42 .1.3.6.1.4.1.8072.2.3.0.1
inline constexpr std::string_view kNetSnmpInform =
    "304502010104067075626c6963a6380204026a2837020100020100302a300d06082b0601020101030043012a3019060a2b060106030101"
    "040100060b2b06010401bf0802030001";
// snmptrap -v1 .1.3.6.1.4.1.8072 127.0.0.1 6 1 55
inline constexpr std::string_view kNetSnmpTrapV1 =
    "302702010004067075626c6963a41a06072b06010401bf0840047f0000010201060201014301373000";
// snmptrap -v3 -l authPriv (SHA, AES)
inline constexpr std::string_view kNetSnmpTrapV3 =
    "30819d020103301102045ea23572020300ffe304010302010304323030040880000000010203040201010203397d370404757365720"
    "40c83fd025611cc33ea25d34066040859334f4ada4ec54b0451ee185ed67241ce6950e55073faa69581825ed6afaede7990180dea2e0c"
    "fb5db25da601ad10bf10569a4ee6d1ae89478ca60f3ba2d2ca2e69bbd27c51e29f438a3271cb88d191501006316e3206ac91a597";

}  // namespace kelvane::snmp::traps::testutil
