/*
 * Helpers shared by the trace record codecs: UTF-8 repair, lenient msgpack number parsing,
 * protobuf map entries and the text form. The number parsers take nil as zero and check the range
 * before they store a value. Map entries have two readers, a quick one that relies on the order of
 * the fields and one that goes by field number. The Text functions append to one string and put
 * their separators in through TextName.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/span.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::trace::pb {

std::string RepairUTF8(std::string_view s) {
  std::string out;
  // The result may lie in out or elsewhere. In the second case it is copied, so the returned
  // string owns its bytes.
  const std::string_view valid = util::ToValidUTF8(s, out, util::InvalidUTF8::EachByte);
  if (valid.data() != out.data()) out.assign(valid);
  return out;
}

namespace internal {

// An empty text is valid, and ASCII bytes are passed without decoding.
bool ValidMultibyteUTF8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t len = util::DecodeRune(s, i, &r);
    // A failed decode gives kRuneError with length 1. A real U+FFFD in the text gives the same
    // rune with length 3 and is accepted.
    if (r == util::kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

std::string RepairText(std::string_view s) { return RepairUTF8(s); }

// The sign flag is not looked at, so a negative integer keeps its bit pattern: -1 becomes
// 18446744073709551615.
util::Error ParseUint64(msgp::Reader& r, uint64_t& v) {
  if (r.TryNil()) {
    v = 0;
    return {};
  }
  bool isUint = false;
  return r.ReadAnyInt(v, isUint);
}

util::Error ParseInt64(msgp::Reader& r, int64_t& v) {
  if (r.TryNil()) {
    v = 0;
    return {};
  }
  uint64_t bits = 0;
  bool isUint = false;
  if (auto err = r.ReadAnyInt(bits, isUint)) return err;
  // Only unsigned input can be too large: 9223372036854775808 fails, while a signed value already
  // fits.
  if (isUint && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return util::Error("found uint64, overflows int64");
  }
  v = static_cast<int64_t>(bits);
  return {};
}

// 5000000000 exceeds even uint32 and gives ErrUintOverflow; 3000000000 fits uint32 but not int32
// and gets its own message; -3000000000 gives ErrIntOverflow. In these cases v is left unchanged.
util::Error ParseInt32(msgp::Reader& r, int32_t& v) {
  if (r.TryNil()) {
    v = 0;
    return {};
  }
  uint64_t bits = 0;
  bool isUint = false;
  if (auto err = r.ReadAnyInt(bits, isUint)) return err;
  if (isUint) {
    if (bits > std::numeric_limits<uint32_t>::max()) return msgp::ErrUintOverflow(bits, 32);
    if (bits > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return util::Error("found uint32, overflows int32");
    }
    v = static_cast<int32_t>(bits);
    return {};
  }
  const auto s = static_cast<int64_t>(bits);
  if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
    return msgp::ErrIntOverflow(s, 32);
  }
  v = static_cast<int32_t>(s);
  return {};
}

// Integers are accepted for a double, so the kind is peeked at before choosing a reader. Beyond
// 2^53 the conversion may round.
util::Error ParseFloat64(msgp::Reader& r, double& v) {
  if (r.TryNil()) {
    v = 0;
    return {};
  }
  msgp::Kind k = msgp::Kind::Nil;
  if (auto err = r.PeekKind(k)) return err;
  switch (k) {
    case msgp::Kind::Float64:
      return r.ReadFloat64(v);
    case msgp::Kind::Int:
    case msgp::Kind::Uint: {
      uint64_t bits = 0;
      bool isUint = false;
      if (auto err = r.ReadAnyInt(bits, isUint)) return err;
      // Signed input passes through int64_t first; otherwise -1 would become about 1.8e19.
      v = isUint ? static_cast<double>(bits) : static_cast<double>(static_cast<int64_t>(bits));
      return {};
    }
    case msgp::Kind::Invalid: {
      std::string_view rest = r.Rest();
      return msgp::ErrInvalidPrefix(static_cast<uint8_t>(rest[0]));
    }
    default:
      return msgp::ErrType(k, msgp::Kind::Float64);
  }
}

// Takes the first field as the key and the second as the value without looking at the tags. An
// entry that ends after the key has an empty value.
util::Error ReadStringEntry(std::string_view entry, std::string_view& key, std::string_view& value) {
  wire::Reader r(entry, {});
  uint64_t tag = 0;
  key = {};
  value = {};
  if (auto err = r.ReadVarint(tag)) return err;
  if (auto err = r.ReadBytes(key)) return err;
  if (r.Done()) return {};
  if (auto err = r.ReadVarint(tag)) return err;
  return r.ReadBytes(value);
}

util::Error ReadDoubleEntry(std::string_view entry, std::string_view& key, double& value) {
  wire::Reader r(entry, {});
  uint64_t tag = 0;
  key = {};
  value = 0;
  if (auto err = r.ReadVarint(tag)) return err;
  if (auto err = r.ReadBytes(key)) return err;
  // A missing value leaves the 0 set above.
  if (r.Done()) return {};
  if (auto err = r.ReadVarint(tag)) return err;
  uint64_t bits = 0;
  if (auto err = r.ReadFixed64(bits)) return err;
  value = std::bit_cast<double>(bits);
  return {};
}

namespace {
void TextName(std::string& out, std::string_view name) {
  // No blank at the start or just after an opening brace, which gives a:{b:1 c:2}.
  if (!out.empty() && out.back() != '{') out.push_back(' ');
  out.append(name);
  out.push_back(':');
}
}  // namespace

void TextString(std::string& out, std::string_view name, std::string_view value) {
  TextName(out, name);
  out.push_back('"');
  static constexpr char kHex[] = "01234567";
  // Unsigned, so bytes from 0x80 up compare as large and reach the escape branch.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\'':
        out.append("\\'");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Octal escapes keep the bytes exact whatever their encoding.
          out.push_back('\\');
          // Always three digits, so a digit that follows in the text is not taken for part of the
          // escape. 0xE9 becomes \351.
          out.push_back(kHex[(c >> 6) & 7]);
          out.push_back(kHex[(c >> 3) & 7]);
          out.push_back(kHex[c & 7]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void TextUint(std::string& out, std::string_view name, uint64_t v) {
  TextName(out, name);
  out.append(std::to_string(v));
}
void TextInt(std::string& out, std::string_view name, int64_t v) {
  TextName(out, name);
  out.append(std::to_string(v));
}
void TextDouble(std::string& out, std::string_view name, double v) {
  TextName(out, name);
  if (std::isnan(v)) {
    out.append("nan");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
  } else {
    char buf[32];
    // 17 significant digits are enough to read the same double back, so 0.1 prints as
    // 0.10000000000000001. The longest result has 24 characters and fits the buffer.
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    out.append(buf);
  }
}
void TextBool(std::string& out, std::string_view name, bool v) {
  TextName(out, name);
  out.append(v ? "true" : "false");
}
void TextOpen(std::string& out, std::string_view name) {
  TextName(out, name);
  out.push_back('{');
}

}  // namespace internal
}  // namespace kelvane::trace::pb

namespace kelvane::trace::pb::internal {

// Unlike ReadStringEntry, takes the fields in either order and skips others. When a field is
// repeated, the last one counts.
util::Error ReadStringEntryByNumber(std::string_view entry, std::string_view& key, std::string_view& value) {
  wire::Reader r(entry, {});
  key = {};
  value = {};
  while (!r.Done()) {
    uint64_t tag = 0;
    if (auto err = r.ReadVarint(tag)) return err;
    // A tag holds the field number above three bits of wire type: 18 is field 2 with type 2.
    const uint64_t field = tag >> 3;
    const int wt = static_cast<int>(tag & 7);
    if ((field == 1 || field == 2) && wt == wire::kBytes) {
      if (auto err = r.ReadBytes(field == 1 ? key : value)) return err;
    } else if (auto err = r.Skip(wt)) {
      return err;
    }
  }
  return {};
}

util::Error ReadDoubleEntryByNumber(std::string_view entry, std::string_view& key, double& value) {
  wire::Reader r(entry, {});
  key = {};
  value = 0;
  while (!r.Done()) {
    uint64_t tag = 0;
    if (auto err = r.ReadVarint(tag)) return err;
    const uint64_t field = tag >> 3;
    const int wt = static_cast<int>(tag & 7);
    // A known number with another wire type is skipped like an unknown field, not reported as
    // wrong.
    if (field == 1 && wt == wire::kBytes) {
      if (auto err = r.ReadBytes(key)) return err;
    } else if (field == 2 && wt == wire::kFixed64) {
      uint64_t bits = 0;
      if (auto err = r.ReadFixed64(bits)) return err;
      value = std::bit_cast<double>(bits);
    } else if (auto err = r.Skip(wt)) {
      return err;
    }
  }
  return {};
}

}  // namespace kelvane::trace::pb::internal
