/*
 * Decodes msgpack values from a byte range in memory and appends encoded ones to a string. A read
 * classifies the lead byte with KindOf, checks that the bytes it needs are there and moves p_,
 * which together with end_ is the reader's whole state. Strings and binaries come back as views
 * into the input, so the input has to outlive them. The sized integer reads build on ReadAnyInt,
 * which hands over raw bits and a signedness flag for them to range-check. The writers keep no
 * state: a header announces a count, and the caller then appends that many values.
 */
#include "pkg/util/msgp/msgp.h"

#include <limits>

#include "pkg/util/strfmt.h"

namespace kelvane::msgp {

// ---- Errors -------------------------------------------------------------------

const util::Error& ErrShort() {
  // Built on first use and then shared. WithContext recognises this one object, so short input
  // must be reported with it and not with a new error of the same text.
  static const util::Error err("msgpack: input too short");
  return err;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Str:
      return "str";
    case Kind::Bin:
      return "bin";
    case Kind::Map:
      return "map";
    case Kind::Array:
      return "array";
    case Kind::Float64:
      return "float64";
    case Kind::Float32:
      return "float32";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Nil:
      return "nil";
    case Kind::Ext:
      return "ext";
    case Kind::Invalid:
      break;
  }
  return "<invalid>";
}

// The tests run in ascending order, so each upper bound implies the lower one: once 0x00..0x7f and
// 0xe0..0xff are gone, b <= 0x8f can only mean 0x80..0x8f. Both fixint ranges count as Int, never
// Uint, and ReadAnyInt sets its flag the same way.
Kind KindOf(uint8_t b) {
  if (b <= 0x7f || b >= 0xe0) return Kind::Int;
  if (b <= 0x8f) return Kind::Map;
  if (b <= 0x9f) return Kind::Array;
  if (b <= 0xbf) return Kind::Str;
  switch (b) {
    case 0xc0:
      return Kind::Nil;
    case 0xc2:
    case 0xc3:
      return Kind::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Kind::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Kind::Ext;
    case 0xca:
      return Kind::Float32;
    case 0xcb:
      return Kind::Float64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Kind::Uint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Kind::Int;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Kind::Str;
    case 0xdc:
    case 0xdd:
      return Kind::Array;
    case 0xde:
    case 0xdf:
      return Kind::Map;
    default:
      return Kind::Invalid;  // 0xc1
  }
}

util::Error ErrType(Kind found, Kind wanted) {
  return util::Error::Make<ReaderError>(
      util::Sprintf("msgpack: found %s, expected %s", KindName(found), KindName(wanted)), std::string());
}
util::Error ErrInvalidPrefix(uint8_t lead) {
  return util::Error::Make<InvalidPrefixError>(util::Sprintf("msgpack: invalid lead byte 0x%02x", lead),
                                                std::string());
}
util::Error ErrIntOverflow(int64_t value, int bits) {
  return util::Error::Make<ReaderError>(util::Sprintf("msgpack: %d overflows signed %d bits", value, bits),
                                        std::string());
}
util::Error ErrUintOverflow(uint64_t value, int bits) {
  return util::Error::Make<ReaderError>(util::Sprintf("msgpack: %d overflows unsigned %d bits", value, bits),
                                        std::string());
}
util::Error ErrUintOverflowsInt(uint64_t value) {
  return util::Error::Make<ReaderError>(util::Sprintf("msgpack: uint64 %d overflows int64", value), std::string());
}
util::Error ErrBelowZero(int64_t value) {
  return util::Error::Make<ReaderError>(util::Sprintf("msgpack: %d is below zero for an unsigned value", value),
                                        std::string());
}

// Each level adds its own step while the error travels outwards, so the path grows from the back:
// wrapped with "Type" and then with "2", a reader error ends up at "2/Type". No error and an empty
// ctx pass through unchanged.
util::Error WithContext(const util::Error& err, std::string_view ctx) {
  if (!err || ctx.empty() || err == ErrShort()) return err;
  if (auto* re = util::AsExact<ReaderError>(err)) {
    std::string path(ctx);
    if (!re->Path().empty()) {
      path += '/';
      path += re->Path();
    }
    // Bare() leaves out the old path; Message() would put it into the text a second time.
    return util::Error::Make<ReaderError>(re->Bare(), std::move(path));
  }
  // The text gains the place; the error it was (the shared "unexpected
  // EOF" among them) stays what callers compare with.
  return util::Error(err.message() + " at " + std::string(ctx), err);
}

// ---- Reader ---------------------------------------------------------------------

util::Error Reader::PeekKind(Kind& k) const {
  if (p_ >= end_) return ErrShort();
  k = KindOf(*p_);
  return {};
}

namespace {
util::Error Mismatch(uint8_t lead, Kind wanted) {
  Kind found = KindOf(lead);
  if (found == Kind::Invalid) return ErrInvalidPrefix(lead);
  return ErrType(found, wanted);
}
}  // namespace

// Reads the length or count that follows a lead byte of the given kind
// (fix forms carry it in the lead byte itself). p_ points past the lead.
util::Error Reader::ReadLen(uint8_t lead, Kind kind, uint32_t& n) {
  size_t width = 0;
  switch (kind) {
    case Kind::Str:
      if (lead >= 0xa0 && lead <= 0xbf) {
        n = lead & 0x1f;
        return {};
      }
      // The lead is already known to be a str, so what is neither the one- nor the two-byte form
      // has four length bytes. For da 01 2c the width is 2 and the length 300.
      width = lead == 0xd9 ? 1 : lead == 0xda ? 2 : 4;
      break;
    case Kind::Bin:
      width = lead == 0xc4 ? 1 : lead == 0xc5 ? 2 : 4;
      break;
    case Kind::Map:
      if (lead <= 0x8f) {
        n = lead & 0x0f;
        return {};
      }
      width = lead == 0xde ? 2 : 4;
      break;
    case Kind::Array:
      if (lead <= 0x9f) {
        n = lead & 0x0f;
        return {};
      }
      width = lead == 0xdc ? 2 : 4;
      break;
    default:
      return {};
  }
  if (Remaining() < width) return ErrShort();
  n = width == 1 ? p_[0] : width == 2 ? Load<uint16_t>(p_) : Load<uint32_t>(p_);
  p_ += width;
  return {};
}

// Takes what the inline path did not finish: the wider forms, a fixmap whose entries do not fit, a
// wrong kind and empty input. The entry check multiplies in 64 bits, because 0x80000000 entries
// times two would wrap to 0 in 32.
util::Error Reader::ReadMapHeaderSlow(uint32_t& n) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  if (KindOf(lead) != Kind::Map) return Mismatch(lead, Kind::Map);
  // ReadLen expects p_ past the lead byte; save lets a cut-off count leave the reader where it
  // was.
  const uint8_t* save = p_++;
  if (auto err = ReadLen(lead, Kind::Map, n)) {
    p_ = save;
    return err;
  }
  // Every entry takes at least two bytes.
  if (static_cast<uint64_t>(n) * 2 > Remaining()) return ErrShort();
  return {};
}

// Differs from ReadArrayHeaderSlow only in the last check: dd 00 00 00 05 with nothing after it
// gives n = 5 here and ErrShort there.
util::Error Reader::ReadArrayHeaderUnchecked(uint32_t& n) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  if (KindOf(lead) != Kind::Array) return Mismatch(lead, Kind::Array);
  const uint8_t* save = p_++;
  if (auto err = ReadLen(lead, Kind::Array, n)) {
    p_ = save;
    return err;
  }
  return {};
}

util::Error Reader::ReadArrayHeaderSlow(uint32_t& n) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  if (KindOf(lead) != Kind::Array) return Mismatch(lead, Kind::Array);
  const uint8_t* save = p_++;
  if (auto err = ReadLen(lead, Kind::Array, n)) {
    p_ = save;
    return err;
  }
  // Every element takes at least one byte.
  if (n > Remaining()) return ErrShort();
  return {};
}

util::Error Reader::ReadStrOrBinSlow(std::string_view& s) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  const Kind k = KindOf(lead);
  if (k != Kind::Str && k != Kind::Bin) return Mismatch(lead, Kind::Str);
  ++p_;
  uint32_t n = 0;
  if (auto err = ReadLen(lead, k, n)) return err;
  if (n > Remaining()) return ErrShort();
  s = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return {};
}

util::Error Reader::ReadStr(std::string_view& s) {
  if (p_ >= end_) return ErrShort();
  // Checked first because ReadStrOrBin would also take a bin; on a mismatch p_ has not moved.
  if (KindOf(*p_) != Kind::Str) return Mismatch(*p_, Kind::Str);
  return ReadStrOrBin(s);
}

util::Error Reader::ReadBin(std::string_view& s) {
  if (p_ >= end_) return ErrShort();
  if (KindOf(*p_) != Kind::Bin) return Mismatch(*p_, Kind::Bin);
  return ReadStrOrBin(s);
}

util::Error Reader::ReadBool(bool& b) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  if (lead != 0xc2 && lead != 0xc3) return Mismatch(lead, Kind::Bool);
  b = lead == 0xc3;
  ++p_;
  return {};
}

util::Error Reader::ReadFloat64(double& d) {
  if (p_ >= end_) return ErrShort();
  if (*p_ != 0xcb) return Mismatch(*p_, Kind::Float64);
  if (Remaining() < 9) return ErrShort();
  d = std::bit_cast<double>(Load<uint64_t>(p_ + 1));
  p_ += 9;
  return {};
}

util::Error Reader::ReadFloat(double& d) {
  // Everything but a float 32 lead, empty input included, falls through to ReadFloat64 and gets
  // its errors.
  if (p_ < end_ && *p_ == 0xca) {
    if (Remaining() < 5) return ErrShort();
    d = std::bit_cast<float>(Load<uint32_t>(p_ + 1));
    p_ += 5;
    return {};
  }
  return ReadFloat64(d);
}

// Gives the value as 64 raw bits. Negative values are sign-extended, so -1 becomes all ones, the
// same bits as the largest uint 64; only isUint tells the two apart. On an error p_ stays on the
// lead byte.
util::Error Reader::ReadAnyInt(uint64_t& bits, bool& isUint) {
  if (p_ >= end_) return ErrShort();
  const uint8_t lead = *p_;
  if (lead <= 0x7f) {
    bits = lead;
    isUint = false;
    ++p_;
    return {};
  }
  if (lead >= 0xe0) {
    // The int8_t cast makes the byte negative before it is widened: 0xff gives -1 and 0xe0 gives
    // -32, not 255 and 224.
    bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(lead)));
    isUint = false;
    ++p_;
    return {};
  }
  size_t width = 0;
  switch (lead) {
    case 0xcc:
    case 0xd0:
      width = 1;
      break;
    case 0xcd:
    case 0xd1:
      width = 2;
      break;
    case 0xce:
    case 0xd2:
      width = 4;
      break;
    case 0xcf:
    case 0xd3:
      width = 8;
      break;
    default:
      return Mismatch(lead, Kind::Int);
  }
  if (Remaining() < 1 + width) return ErrShort();
  const uint8_t* q = p_ + 1;
  isUint = lead <= 0xcf;
  if (isUint) {
    bits = width == 1 ? q[0] : width == 2 ? Load<uint16_t>(q) : width == 4 ? Load<uint32_t>(q) : Load<uint64_t>(q);
  } else {
    // Each payload passes through the signed type of its own width to extend the sign: d1 ff 38 is
    // -200, not 65336.
    int64_t v = width == 1   ? static_cast<int8_t>(q[0])
                : width == 2 ? static_cast<int16_t>(Load<uint16_t>(q))
                : width == 4 ? static_cast<int32_t>(Load<uint32_t>(q))
                             : static_cast<int64_t>(Load<uint64_t>(q));
    bits = static_cast<uint64_t>(v);
  }
  p_ += 1 + width;
  return {};
}

// A value that is out of range has already been consumed when the error comes back, and v keeps
// its old value. The other sized reads behave the same way.
util::Error Reader::ReadInt64(int64_t& v) {
  uint64_t bits = 0;
  bool isUint = false;
  if (auto err = ReadAnyInt(bits, isUint)) return err;
  if (isUint && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ErrUintOverflowsInt(bits);
  v = static_cast<int64_t>(bits);
  return {};
}

util::Error Reader::ReadInt32(int32_t& v) {
  uint64_t bits = 0;
  bool isUint = false;
  if (auto err = ReadAnyInt(bits, isUint)) return err;
  // Has to come before the cast: the largest uint 64 would turn into -1 and pass the 32-bit range
  // check.
  if (isUint && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ErrUintOverflowsInt(bits);
  const auto s = static_cast<int64_t>(bits);
  if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) return ErrIntOverflow(s, 32);
  v = static_cast<int32_t>(s);
  return {};
}

util::Error Reader::ReadUint64(uint64_t& v) {
  uint64_t bits = 0;
  bool isUint = false;
  if (auto err = ReadAnyInt(bits, isUint)) return err;
  // A signed form is accepted when its value is not negative: d0 05 gives 5, d0 ff is refused as
  // -1. A large uint also has its top bit set, hence the flag.
  if (!isUint && static_cast<int64_t>(bits) < 0) return ErrBelowZero(static_cast<int64_t>(bits));
  v = bits;
  return {};
}

util::Error Reader::ReadUint32(uint32_t& v) {
  uint64_t bits = 0;
  if (auto err = ReadUint64(bits)) return err;
  if (bits > std::numeric_limits<uint32_t>::max()) return ErrUintOverflow(bits, 32);
  v = static_cast<uint32_t>(bits);
  return {};
}

// For 92 01 81 a1 61 c0, an array of the integer 1 and a one-entry map, pending goes from 1 to 2
// at the array, to 1 after the integer, to 2 at the map, to 1 after the key and to 0 after the
// nil. After an error p_ may stand inside the value.
util::Error Reader::Skip() {
  // Values still to skip; a map adds two per entry, an array one per element.
  uint64_t pending = 1;
  while (pending > 0) {
    if (p_ >= end_) return ErrShort();
    const uint8_t lead = *p_;
    --pending;
    const Kind k = KindOf(lead);
    size_t advance = 0;  // bytes after the lead byte
    switch (k) {
      case Kind::Map:
      case Kind::Array: {
        ++p_;
        uint32_t n = 0;
        if (auto err = ReadLen(lead, k, n)) return err;
        // 2ull keeps the product in 64 bits. Each announced value needs at least one byte, so a
        // count beyond the remaining bytes fails at once.
        const uint64_t add = k == Kind::Map ? 2ull * n : n;
        if (add > Remaining()) return ErrShort();
        pending += add;
        continue;
      }
      case Kind::Str:
      case Kind::Bin: {
        ++p_;
        uint32_t n = 0;
        if (auto err = ReadLen(lead, k, n)) return err;
        if (n > Remaining()) return ErrShort();
        p_ += n;
        continue;
      }
      case Kind::Nil:
      case Kind::Bool:
        break;
      case Kind::Int:
      case Kind::Uint:
        if (lead == 0xcc || lead == 0xd0) advance = 1;
        if (lead == 0xcd || lead == 0xd1) advance = 2;
        if (lead == 0xce || lead == 0xd2) advance = 4;
        if (lead == 0xcf || lead == 0xd3) advance = 8;
        break;
      case Kind::Float32:
        advance = 4;
        break;
      case Kind::Float64:
        advance = 8;
        break;
      case Kind::Ext: {
        // fixext 1..16 carry a type byte and 1, 2, 4, 8 or 16 data bytes;
        // ext 8/16/32 a length, a type byte and that many bytes.
        if (lead >= 0xd4 && lead <= 0xd8) {
          // The lead byte gives the data size as a power of two: 0xd6 means 4 data bytes, 5 with
          // the type byte.
          advance = 1 + (size_t{1} << (lead - 0xd4));
          break;
        }
        const size_t width = lead == 0xc7 ? 1 : lead == 0xc8 ? 2 : 4;
        if (Remaining() < 1 + width) return ErrShort();
        const uint8_t* q = p_ + 1;
        const uint32_t n = width == 1 ? q[0] : width == 2 ? Load<uint16_t>(q) : Load<uint32_t>(q);
        // Length field, type byte and data: for c7 03 that is 1 + 1 + 3 = 5 bytes after the lead.
        advance = width + 1 + n;
        break;
      }
      case Kind::Invalid:
        return ErrInvalidPrefix(lead);
    }
    if (Remaining() < 1 + advance) return ErrShort();
    p_ += 1 + advance;
  }
  return {};
}

// ---- Writers ------------------------------------------------------------------

namespace {
// Appends the lead byte and then v in big-endian order, swapping the bytes of a little-endian
// host: the uint16_t 300 goes out as 01 2c.
template <class T>
void AppendBE(std::string& out, uint8_t lead, T v) {
  char buf[1 + sizeof(T)];
  buf[0] = static_cast<char>(lead);
  if constexpr (sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(buf + 1, &v, sizeof(T));
  out.append(buf, sizeof(buf));
}
}  // namespace

// Picks the shortest form: 15 entries fit into the lead byte as 8f, 16 need de 00 10. The caller
// then appends n keys, each followed by its value.
void AppendMapHeader(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    AppendBE<uint16_t>(out, 0xde, static_cast<uint16_t>(n));
  } else {
    AppendBE<uint32_t>(out, 0xdf, n);
  }
}

void AppendArrayHeader(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n < 65536) {
    AppendBE<uint16_t>(out, 0xdc, static_cast<uint16_t>(n));
  } else {
    AppendBE<uint32_t>(out, 0xdd, n);
  }
}

void AppendString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n < 256) {
    AppendBE<uint8_t>(out, 0xd9, static_cast<uint8_t>(n));
  } else if (n < 65536) {
    AppendBE<uint16_t>(out, 0xda, static_cast<uint16_t>(n));
  } else {
    AppendBE<uint32_t>(out, 0xdb, static_cast<uint32_t>(n));
  }
  out.append(s);
}

// Binaries have no fix form, so even an empty one takes two bytes, c4 00. ReadStr refuses the
// result; ReadStrOrBin accepts it.
void AppendBin(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n < 256) {
    AppendBE<uint8_t>(out, 0xc4, static_cast<uint8_t>(n));
  } else if (n < 65536) {
    AppendBE<uint16_t>(out, 0xc5, static_cast<uint16_t>(n));
  } else {
    AppendBE<uint32_t>(out, 0xc6, static_cast<uint32_t>(n));
  }
  out.append(s);
}

// 127 goes out as 7f, 128 as cc 80 and 256 as cd 01 00. Values below 128 use the same fixint as
// AppendInt, so ReadAnyInt reports them with isUint false.
void AppendUint(std::string& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
  } else if (v < 256) {
    AppendBE<uint8_t>(out, 0xcc, static_cast<uint8_t>(v));
  } else if (v < 65536) {
    AppendBE<uint16_t>(out, 0xcd, static_cast<uint16_t>(v));
  } else if (v <= 0xffffffffull) {
    AppendBE<uint32_t>(out, 0xce, static_cast<uint32_t>(v));
  } else {
    AppendBE<uint64_t>(out, 0xcf, v);
  }
}

// The two signs are handled apart because their ranges of short forms differ: 200 goes out as d1
// 00 c8, while -100 fits one payload byte as d0 9c.
void AppendInt(std::string& out, int64_t v) {
  if (v >= 0) {
    if (v < 128) {
      out.push_back(static_cast<char>(v));
    } else if (v <= 32767) {
      AppendBE<uint16_t>(out, 0xd1, static_cast<uint16_t>(v));
    } else if (v <= 2147483647) {
      AppendBE<uint32_t>(out, 0xd2, static_cast<uint32_t>(v));
    } else {
      AppendBE<uint64_t>(out, 0xd3, static_cast<uint64_t>(v));
    }
    return;
  }
  if (v >= -32) {
    // The low byte of -32..-1 is e0..ff, which already is the negative fixint; -33 would give df,
    // a map lead.
    out.push_back(static_cast<char>(static_cast<int8_t>(v)));
  } else if (v >= -128) {
    AppendBE<uint8_t>(out, 0xd0, static_cast<uint8_t>(static_cast<int8_t>(v)));
  } else if (v >= -32768) {
    AppendBE<uint16_t>(out, 0xd1, static_cast<uint16_t>(static_cast<int16_t>(v)));
  } else if (v >= -2147483648LL) {
    AppendBE<uint32_t>(out, 0xd2, static_cast<uint32_t>(static_cast<int32_t>(v)));
  } else {
    AppendBE<uint64_t>(out, 0xd3, static_cast<uint64_t>(v));
  }
}

// Copies the bit pattern, so the sign of zero survives, and writes nine bytes for every value.
void AppendFloat64(std::string& out, double v) { AppendBE<uint64_t>(out, 0xcb, std::bit_cast<uint64_t>(v)); }

}  // namespace kelvane::msgp
