#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp::snmplib {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ScrubRule {
  std::unique_ptr<re2::RE2> re;
  std::string rewrite;
};

// The library's debug lines may carry security parameters, pass phrases,
// keys and the community. The first five rules mask these items in the
// wording of the SNMP libraries that say "SECURITY PARAMETERS", "Parsed
// contextEngineID", "AuthenticationPassphrase", "Community:"...; the last
// masks the word after net-snmp's own names for them ("community",
// "passphrase", "Ku", "authKey"...) and a ":" or "=".
const std::vector<ScrubRule>& ScrubRules() {
  static const std::vector<ScrubRule> rules = [] {
    std::vector<std::pair<const char*, const char*>> defs = {
        {R"((\s*SECURITY PARAMETERS\s*:).+)", R"(\1 ********)"},
        {R"((\s*Parsed (privacyParameters|contextEngineID))\s*.+)", R"(\1 ********)"},
        {R"((\s*(AuthenticationPassphrase|PrivacyPassphrase|SecretKey|PrivacyKey|authenticationParameters)\s*:).+)",
         R"(\1 ********)"},
        {R"((\s*(authenticationParameters))\s*.+)", R"(\1 ********)"},
        {R"((\s*(?:Community|ContextEngineID):).+?(\s[\w]+:))", R"(\1********\2)"},
        {R"((?i)(\b(?:community(?:\s+string)?|pass\s?phrase|(?:auth|priv)(?:entication|acy)?[ _]?(?:key|pass(?:word)?)|secret(?:\s?key)?|kul?|localized\s+key|engine\s?id)\s*[:=]\s*)\S+)",
         R"(\1********)"},
    };
    std::vector<ScrubRule> out;
    for (auto [pattern, rewrite] : defs) {
      out.push_back({std::make_unique<re2::RE2>(pattern), rewrite});
    }
    return out;
  }();
  return rules;
}

util::Error ReprError(const Variable& v, std::string_view found) {
  return util::Errorf("oid %s: %s should be %s, but got %s: %s", v.Name, KindName(v.Type),
                      v.Type == kOctetString || v.Type == kBitString ? "[]byte"
                      : v.Type == kOpaqueFloat                       ? "float32"
                      : v.Type == kOpaqueDouble                      ? "float64"
                                                                     : "string",
                      found, v.RawString());
}

std::string_view ReprName(Variable::Repr r) {
  switch (r) {
    case Variable::Repr::None:
      return "<nil>";
    case Variable::Repr::Int:
      return "int64";
    case Variable::Repr::Bytes:
      return "[]byte";
    case Variable::Repr::Text:
      return "string";
    case Variable::Repr::Float32:
      return "float32";
    case Variable::Repr::Float64:
      return "float64";
  }
  return "?";
}

}  // namespace

std::string_view VersionName(Version v) {
  switch (v) {
    case Version::V1:
      return "1";
    case Version::V2c:
      return "2c";
    case Version::V3:
      return "3";
  }
  return "?";
}

std::expected<AuthProtocol, util::Error> GetAuthProtocol(std::string_view name) {
  const std::string n = Lower(name);
  if (n.empty()) return AuthProtocol::None;
  if (n == "md5") return AuthProtocol::MD5;
  if (n == "sha") return AuthProtocol::SHA;
  if (n == "sha224") return AuthProtocol::SHA224;
  if (n == "sha256") return AuthProtocol::SHA256;
  if (n == "sha384") return AuthProtocol::SHA384;
  if (n == "sha512") return AuthProtocol::SHA512;
  return std::unexpected(util::Errorf("unsupported authentication protocol: %s", name));
}

std::expected<PrivProtocol, util::Error> GetPrivProtocol(std::string_view name) {
  const std::string n = Lower(name);
  if (n.empty()) return PrivProtocol::None;
  if (n == "des") return PrivProtocol::DES;
  if (n == "aes") return PrivProtocol::AES;
  if (n == "aes192") return PrivProtocol::AES192;
  if (n == "aes256") return PrivProtocol::AES256;
  if (n == "aes192c") return PrivProtocol::AES192C;
  if (n == "aes256c") return PrivProtocol::AES256C;
  return std::unexpected(util::Errorf("unsupported privacy protocol: %s", name));
}

std::string KindName(uint8_t kind) {
  switch (kind) {
    case kUnknownType:
      return "UnknownType";
    case kInteger:
      return "Integer";
    case kBitString:
      return "BitString";
    case kOctetString:
      return "OctetString";
    case kNull:
      return "Null";
    case kObjectIdentifier:
      return "ObjectIdentifier";
    case kIPAddress:
      return "IPAddress";
    case kCounter32:
      return "Counter32";
    case kGauge32:
      return "Gauge32";
    case kTimeTicks:
      return "TimeTicks";
    case kOpaque:
      return "Opaque";
    case kNsapAddress:
      return "NsapAddress";
    case kCounter64:
      return "Counter64";
    case kUinteger32:
      return "Uinteger32";
    case kOpaqueFloat:
      return "OpaqueFloat";
    case kOpaqueDouble:
      return "OpaqueDouble";
    case kNoSuchObject:
      return "NoSuchObject";
    case kNoSuchInstance:
      return "NoSuchInstance";
    case kEndOfMibView:
      return "EndOfMibView";
  }
  return util::Sprintf("Asn1BER(%d)", kind);
}

std::string ErrorStatusName(int status) {
  static const char* kNames[] = {"NoError",
                                 "TooBig",
                                 "NoSuchName",
                                 "BadValue",
                                 "ReadOnly",
                                 "GenErr",
                                 "NoAccess",
                                 "WrongType",
                                 "WrongLength",
                                 "WrongEncoding",
                                 "WrongValue",
                                 "NoCreation",
                                 "InconsistentValue",
                                 "ResourceUnavailable",
                                 "CommitFailed",
                                 "UndoFailed",
                                 "AuthorizationError",
                                 "NotWritable",
                                 "InconsistentName"};
  if (status >= 0 && status < static_cast<int>(std::size(kNames))) return kNames[status];
  return util::Sprintf("SNMPError(%d)", status);
}

std::string Variable::RawString() const {
  switch (repr) {
    case Repr::None:
      return "<nil>";
    case Repr::Int:
      return std::to_string(Int);
    case Repr::Bytes: {
      std::string out = "[";
      for (size_t i = 0; i < Bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out += std::to_string(static_cast<uint8_t>(Bytes[i]));
      }
      return out + "]";
    }
    case Repr::Text:
      return Bytes;
    case Repr::Float32:
    case Repr::Float64:
      return util::Sprintf("%v", Float);
  }
  return {};
}

bool isString(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<uint8_t>(ch);
    if ((c < 32 || c > 126) && c != 9 && c != 10 && c != 13) return false;
  }
  return true;
}

PDUValue GetValueFromPDU(const Variable& v) {
  PDUValue out;
  std::string_view name = v.Name;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  out.oid = std::string(name);
  switch (v.Type) {
    case kInteger:
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64:
    case kUinteger32:
      if (v.repr != Variable::Repr::Int) {
        out.error = util::Errorf("oid %s: %s should be an integer, but got %s: %s", v.Name, KindName(v.Type),
                                 ReprName(v.repr), v.RawString());
        return out;
      }
      out.value.Value = static_cast<double>(v.Int);
      break;
    case kOctetString:
    case kBitString: {
      if (v.repr != Variable::Repr::Bytes) {
        out.error = ReprError(v, ReprName(v.repr));
        return out;
      }
      if (isString(v.Bytes)) {
        out.value.Value = v.Bytes;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex = "0x";
        hex.reserve(2 + v.Bytes.size() * 2);
        for (char ch : v.Bytes) {
          auto c = static_cast<uint8_t>(ch);
          hex.push_back(kHex[c >> 4]);
          hex.push_back(kHex[c & 15]);
        }
        out.value.Value = std::move(hex);
      }
      break;
    }
    case kObjectIdentifier:
    case kIPAddress: {
      if (v.repr != Variable::Repr::Text) {
        out.error = ReprError(v, ReprName(v.repr));
        return out;
      }
      std::string_view t = v.Bytes;
      if (v.Type == kObjectIdentifier) {
        while (!t.empty() && t.front() == '.') t.remove_prefix(1);
      }
      out.value.Value = std::string(t);
      break;
    }
    case kOpaqueFloat:
      if (v.repr != Variable::Repr::Float32) {
        out.error = ReprError(v, ReprName(v.repr));
        return out;
      }
      out.value.Value = v.Float;
      break;
    case kOpaqueDouble:
      if (v.repr != Variable::Repr::Float64) {
        out.error = ReprError(v, ReprName(v.repr));
        return out;
      }
      out.value.Value = v.Float;
      break;
    default:
      out.error = util::Errorf("oid %s: invalid type: %s", v.Name, KindName(v.Type));
      return out;
  }
  if (v.Type == kCounter32 || v.Type == kCounter64) out.value.SubmissionType = "counter";
  return out;
}

std::string PacketAsString(const Packet* packet) {
  if (!packet) return {};
  std::string json;
  util::JsonWriter w(json);
  if (packet->Variables.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& v : packet->Variables) {
      auto pv = GetValueFromPDU(v);
      std::string value;
      std::string parseErr;
      if (pv.error) {
        value = v.RawString();
        parseErr = util::Sprintf("`%s`", pv.error);
      } else if (auto s = pv.value.ToString()) {
        value = *s;
      } else {
        value = v.RawString();
      }
      w.BeginObject();
      w.Field("oid", v.Name);
      w.Field("type", KindName(v.Type));
      w.Field("value", value);
      if (!parseErr.empty()) w.Field("parse_err", parseErr);
      w.EndObject();
    }
    w.EndArray();
  }
  if (auto err = w.Finish()) {
    log::Debugf("error marshaling debugVar: %s", err);
    json.clear();
  }
  return util::Sprintf("error=%s(code:%d, idx:%d), values=%s", ErrorStatusName(packet->ErrorStatus),
                       packet->ErrorStatus, packet->ErrorIndex, json);
}

std::string TraceLevelLogWriter::Scrub(std::string_view line) {
  std::string out(line);
  for (const auto& rule : ScrubRules()) re2::RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  return out;
}

size_t TraceLevelLogWriter::Write(std::string_view line) {
  std::string out = Scrub(line);
  log::Trace(out);
  return out.size();
}

valuestore::ScalarResultValuesType ResultToScalarValues(const Packet& packet) {
  valuestore::ScalarResultValuesType values;
  for (const auto& v : packet.Variables) {
    if (v.Type == kUnknownType || v.Type == kNoSuchObject || v.Type == kNoSuchInstance || v.Type == kEndOfMibView) {
      continue;
    }
    auto pv = GetValueFromPDU(v);
    if (pv.error) {
      log::Debugf("cannot get value for variable `%v` with type `%v` and value `%v`", v.Name, KindName(v.Type),
                  v.RawString());
      continue;
    }
    values[std::move(pv.oid)] = std::move(pv.value);
  }
  return values;
}

ColumnResult ResultToColumnValues(const std::vector<std::string>& columns, const Packet& packet) {
  ColumnResult out;
  if (columns.empty()) return out;
  // The next OID of each column still walking, by position in `columns`.
  std::vector<const std::string*> next(columns.size(), nullptr);
  std::vector<bool> left(columns.size(), false);
  std::vector<valuestore::ColumnRows*> rows(columns.size(), nullptr);
  std::vector<std::string> lastOid(columns.size());
  for (size_t i = 0; i < packet.Variables.size(); ++i) {
    const auto& v = packet.Variables[i];
    if (v.Type == kUnknownType || v.Type == kNoSuchObject || v.Type == kNoSuchInstance || v.Type == kEndOfMibView) {
      continue;
    }
    auto pv = GetValueFromPDU(v);
    if (pv.error) {
      log::Debugf("Cannot get value for variable `%v` with type `%v` and value `%v`", v.Name, KindName(v.Type),
                  v.RawString());
      continue;
    }
    const size_t c = i % columns.size();
    const std::string& column = columns[c];
    if (!rows[c]) rows[c] = &out.values[column];
    if (pv.oid.size() > column.size() + 1 && pv.oid.compare(0, column.size(), column) == 0 &&
        pv.oid[column.size()] == '.') {
      std::string index = pv.oid.substr(column.size() + 1);
      (*rows[c])[std::move(index)] = std::move(pv.value);
      lastOid[c] = std::move(pv.oid);
      left[c] = false;
      next[c] = &lastOid[c];
    } else {
      left[c] = true;
      next[c] = nullptr;
    }
  }
  for (size_t c = 0; c < columns.size(); ++c) {
    if (next[c] && !left[c]) out.next.emplace_back(columns[c], *next[c]);
  }
  return out;
}

}  // namespace kelvane::collector::corechecks::snmp::snmplib
