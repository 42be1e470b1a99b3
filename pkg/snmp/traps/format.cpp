// The trap record of a packet and its JSON form.
#include "pkg/snmp/traps/ber.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::snmp::traps {
namespace {

// Both are written without a leading dot, so a name must go through normalizeOID before it is
// compared; decoded names start with one.
constexpr std::string_view kSysUpTimeOID = "1.3.6.1.2.1.1.3.0";
constexpr std::string_view kSnmpTrapOID = "1.3.6.1.6.3.1.1.4.1.0";

// Drops all leading dots, so ".1.3" and "1.3" come out alike. The result is a view into s and
// lives no longer than it.
std::string_view normalizeOID(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// Names the wire type, not the C++ one. TimeTicks, IP addresses, opaque values, nulls and the
// exception tags all come out as "other".
std::string_view formatType(int asn) {
  switch (asn) {
    case kAsnInteger:
    case kAsnUinteger32:
      return "integer";
    case kAsnOctetString:
      return "string";
    case kAsnObjectIdentifier:
      return "oid";
    case kAsnCounter32:
      return "counter32";
    case kAsnGauge32:
      return "gauge32";
    case kAsnCounter64:
      return "counter64";
    default:
      return "other";
  }
}

// A value in its default text form (%v) and the name of its type (%T).
std::string ValueText(const Value& v) {
  // Needs an overload for each alternative of Value; without one, an added alternative could fail
  // to compile or be converted to another overload. The text is used only in error messages.
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint32_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return util::Sprintf("%v", x); }
    std::string operator()(float x) const { return util::Sprintf("%v", static_cast<double>(x)); }
    std::string operator()(const Bytes& b) const { return util::Sprintf("%v", b.data); }
    std::string operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, v);
}

std::string_view ValueType(const Value& v) {
  // The names are fixed strings that differ from the C++ ones, such as "int" for int64_t, and they
  // appear in the parse errors.
  struct {
    std::string_view operator()(std::monostate) const { return "<nil>"; }
    std::string_view operator()(int64_t) const { return "int"; }
    std::string_view operator()(uint32_t) const { return "uint32"; }
    std::string_view operator()(uint64_t) const { return "uint64"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(float) const { return "float32"; }
    std::string_view operator()(const Bytes&) const { return "[]uint8"; }
    std::string_view operator()(const std::string&) const { return "string"; }
  } visit;
  return std::visit(visit, v);
}

// A byte string becomes text; every other value passes as it is.
void formatValue(util::JsonWriter& w, const Value& v) {
  // Each overload writes exactly one JSON value, as the caller has already written the key. Floats
  // have a call of their own and are not widened to double first.
  struct {
    util::JsonWriter& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(int64_t x) const { w.Int(x); }
    void operator()(uint32_t x) const { w.Uint(x); }
    void operator()(uint64_t x) const { w.Uint(x); }
    void operator()(double x) const { w.Double(x); }
    void operator()(float x) const { w.Float32(x); }
    void operator()(const Bytes& b) const { w.String(b.data); }
    void operator()(const std::string& s) const { w.String(s); }
  } visit{w};
  std::visit(visit, v);
}

std::expected<uint32_t, util::Error> parseSysUpTime(const Variable& v) {
  if (normalizeOID(v.Name) != kSysUpTimeOID) {
    return std::unexpected(util::Errorf("expected OID %s, got %s", kSysUpTimeOID, normalizeOID(v.Name)));
  }
  // Looks at the stored C++ type and not at the tag: TimeTicks arrive as uint32_t, while an
  // INTEGER arrives as int64_t and is refused even if its number would fit.
  if (const auto* x = std::get_if<uint32_t>(&v.Val)) return *x;
  return std::unexpected(
      util::Errorf("expected uptime to be uint32 (got %v of type %s)", ValueText(v.Val), ValueType(v.Val)));
}

std::expected<std::string, util::Error> parseSnmpTrapOID(const Variable& v) {
  if (normalizeOID(v.Name) != kSnmpTrapOID) {
    return std::unexpected(util::Errorf("expected OID %s, got %s", kSnmpTrapOID, normalizeOID(v.Name)));
  }
  // A decoded OBJECT IDENTIFIER is a std::string; one sent as an octet string arrives as Bytes and
  // is accepted too. Either way the dots are stripped and the text copied, so it outlives the
  // variable.
  if (const auto* s = std::get_if<std::string>(&v.Val)) return std::string(normalizeOID(*s));
  if (const auto* b = std::get_if<Bytes>(&v.Val)) return std::string(normalizeOID(b->data));
  return std::unexpected(
      util::Errorf("expected snmpTrapOID to be a string (got %v of type %s)", ValueText(v.Val), ValueType(v.Val)));
}

}  // namespace

std::expected<std::vector<Variable>, util::Error> PacketVariables(const SnmpPacket& packet) {
  // Raw bytes win: if VarBinds is set, Variables is ignored. Otherwise the ready-made list is
  // copied, so the caller may change the result without touching the packet.
  if (packet.VarBinds.empty()) return packet.Variables;
  std::vector<Variable> out;
  if (util::Error err = ber::DecodeVariables(packet.VarBinds, out)) return std::unexpected(err);
  return out;
}

// Builds the record that EncodeJSON turns into text. The first two variables are fixed by
// position, uptime and then trap OID; in the other order the packet is refused, even if both are
// present.
std::expected<TrapRecord, util::Error> FormatPacketToJSON(const SnmpPacket& packet) {
  auto vars = PacketVariables(packet);
  if (!vars) return std::unexpected(vars.error());
  // Must come before the indexing below. Exactly two variables are enough and leave an empty list
  // in the record.
  if (vars->size() < 2) return std::unexpected(util::Errorf("expected at least 2 variables, got %d", vars->size()));
  auto uptime = parseSysUpTime((*vars)[0]);
  if (!uptime) return std::unexpected(uptime.error());
  auto oid = parseSnmpTrapOID((*vars)[1]);
  if (!oid) return std::unexpected(oid.error());
  // Both parsed results are copies, so removing their variables does not affect them. A packet
  // with 11 variables leaves 9 in the record.
  vars->erase(vars->begin(), vars->begin() + 2);
  return TrapRecord{*uptime, std::move(*oid), std::move(*vars)};
}

std::expected<std::string, util::Error> EncodeJSON(const TrapRecord& record) {
  std::string out;
  // Only a starting guess to save reallocations, 928 bytes for 9 variables; longer output still
  // grows the string.
  out.reserve(64 + 96 * record.Variables.size());
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("oid").String(record.OID);
  w.Key("uptime").Uint(record.Uptime);
  w.Key("variables");
  // No variables are written as null and not as an empty array, so readers of the JSON must accept
  // both null and an array.
  if (record.Variables.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Variable& v : record.Variables) {
      w.BeginObject();
      w.Key("oid").String(normalizeOID(v.Name));
      w.Key("type").String(formatType(v.Type));
      w.Key("value");
      formatValue(w, v.Val);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Has to come before out is returned; if the writer reports an error, the text written so far is
  // dropped.
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

std::vector<std::string> GetTags(const SnmpPacket& packet) {
  std::vector<std::string> tags;
  tags.reserve(2);
  // Only 2c has a tag value of its own; every other version is tagged as unknown.
  tags.push_back(packet.Version == SnmpVersion::V2c ? "snmp_version:2" : "snmp_version:unknown");
  tags.push_back("snmp_device:" + packet.Addr);
  return tags;
}

}  // namespace kelvane::snmp::traps
