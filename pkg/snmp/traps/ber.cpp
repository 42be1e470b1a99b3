/*
 * Decodes SNMP messages from BER bytes and encodes the answer to an inform. A datagram goes
 * through DecodeVersion, whose Rest feeds DecodeV2, whose VarBinds feeds CheckVariables or
 * DecodeVariables; at each level a Reader cuts values off the front of the enclosing content. Head
 * and V2Message hold views into the datagram, which must outlive them, while DecodeVariables
 * copies names and values into strings. Both variable functions share WalkVariables, so structural
 * errors agree, but CheckValue and DecodeValue are separate switches that must be changed
 * together.
 */
#include "pkg/snmp/traps/ber.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::snmp::traps::ber {
namespace {

constexpr uint8_t kSequence = 0x30;
// Counts arcs of the text form, so the first encoded subidentifier counts as two. OIDBuffer is
// sized from it, and WriteOID relies on that for its bounds.
constexpr size_t kMaxSubIdentifiers = 128;

// Content is a view into the bytes the Reader was given and holds neither the tag nor the length.
struct TLV {
  uint8_t Tag = 0;
  std::string_view Content;
};

// Reads tag-length-value triples off the front of a value's content.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  std::string_view Left() const { return in_; }

  // Advances in_ only on success, so after an error the reader still stands at the value that
  // failed.
  std::expected<TLV, util::Error> Next() {
    if (in_.size() < 2) return std::unexpected(util::Error("truncated value"));
    const auto tag = static_cast<uint8_t>(in_[0]);
    // Low five bits all set announce that the tag number goes on in further bytes, which would
    // shift the position of the length.
    if ((tag & 0x1f) == 0x1f) return std::unexpected(util::Errorf("unsupported multi-byte tag 0x%x", tag));
    const auto first = static_cast<uint8_t>(in_[1]);
    size_t pos = 2;
    size_t length = first;
    if (first == 0x80) return std::unexpected(util::Error("indefinite length"));
    // Long form: the low seven bits tell how many length bytes follow. For 30 82 01 2c, n is 2,
    // the length is 0x012c = 300 and the content starts at offset 4.
    if (first > 0x80) {
      const size_t n = first & 0x7f;
      // Four bytes keep the length within 32 bits. Leading zero bytes count too, so a small length
      // padded to five bytes is refused.
      if (n > 4) return std::unexpected(util::Errorf("length of %d bytes", n));
      if (in_.size() < pos + n) return std::unexpected(util::Error("truncated length"));
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<uint8_t>(in_[pos + i]);
      pos += n;
    }
    // pos never exceeds in_.size() here, so the subtraction cannot wrap; comparing this way also
    // avoids the sum pos + length.
    if (length > in_.size() - pos) {
      return std::unexpected(util::Errorf("length %d beyond the %d bytes left", length, in_.size() - pos));
    }
    TLV out{tag, in_.substr(pos, length)};
    in_.remove_prefix(pos + length);
    return out;
  }

  // The next value, which must have the tag `want`.
  std::expected<std::string_view, util::Error> Expect(uint8_t want, std::string_view what) {
    auto v = Next();
    if (!v) return std::unexpected(util::Errorf("%s: %s", what, v.error().message()));
    if (v->Tag != want) return std::unexpected(util::Errorf("%s: tag 0x%x, want 0x%x", what, v->Tag, want));
    return v->Content;
  }

 private:
  std::string_view in_;
};

// Big-endian two's complement of one to eight bytes. Starting from all ones when the top bit is
// set extends the sign: the single byte fd becomes ff...fd, which is -3. With eight bytes the
// starting value is shifted out completely.
std::expected<int64_t, util::Error> SignedInteger(std::string_view c) {
  if (c.empty() || c.size() > 8) return std::unexpected(util::Errorf("integer of %d bytes", c.size()));
  uint64_t v = static_cast<uint8_t>(c[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (char b : c) v = (v << 8) | static_cast<uint8_t>(b);
  return static_cast<int64_t>(v);
}

// A big-endian unsigned number of at most `bits` bits (a leading zero
// byte is allowed).
std::expected<uint64_t, util::Error> UnsignedInteger(std::string_view c, int bits) {
  // The extra byte is room for the zero that keeps the top bit from reading as a sign: for 32
  // bits, 00 ff ff ff ff is accepted and 01 00 00 00 00 is refused below. Contents without that
  // zero are still read as positive, so ff is 255.
  if (c.empty() || c.size() > static_cast<size_t>(bits / 8 + 1)) {
    return std::unexpected(util::Errorf("unsigned integer of %d bytes", c.size()));
  }
  if (c.size() == static_cast<size_t>(bits / 8 + 1) && c[0] != 0) {
    return std::unexpected(util::Errorf("unsigned integer beyond %d bits", bits));
  }
  uint64_t v = 0;
  for (char b : c) v = (v << 8) | static_cast<uint8_t>(b);
  return v;
}

void AppendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code need
  // not be looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Four bytes give dotted decimal and sixteen the IPv6 text form; other sizes are errors.
// CheckValue repeats this size rule without building the text.
std::expected<std::string, util::Error> IPAddressText(std::string_view c) {
  char buf[INET6_ADDRSTRLEN];
  if (c.size() == 4) {
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      AppendNumber(out, static_cast<uint8_t>(c[i]));
    }
    return out;
  }
  if (c.size() == 16 && ::inet_ntop(AF_INET6, c.data(), buf, sizeof(buf)) != nullptr) return std::string(buf);
  return std::unexpected(util::Errorf("IP address of %d bytes", c.size()));
}

// An opaque value: a float or a double when it wraps one, else bytes.
Value OpaqueValue(std::string_view c) {
  // Goes through uint8_t because char may be signed, and a negative char would never equal 0x9f
  // nor combine correctly into the bits.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(c[i]); };
  // The wrapped value has a two-byte tag that Reader::Next refuses, so the header is matched byte
  // by byte: 9f 78, length 4, then four bytes. The bits are assembled big-endian, independent of
  // the host's byte order; 3f c0 00 00 gives 1.5. Any other size or header falls through to plain
  // bytes.
  if (c.size() == 7 && b(0) == 0x9f && b(1) == 0x78 && b(2) == 4) {
    uint32_t bits = 0;
    for (size_t i = 3; i < 7; ++i) bits = (bits << 8) | b(i);
    return std::bit_cast<float>(bits);
  }
  if (c.size() == 11 && b(0) == 0x9f && b(1) == 0x79 && b(2) == 8) {
    uint64_t bits = 0;
    for (size_t i = 3; i < 11; ++i) bits = (bits << 8) | b(i);
    return std::bit_cast<double>(bits);
  }
  return Bytes{std::string(c)};
}

// ".<arc>" is at most 11 bytes.
using OIDBuffer = std::array<char, (kMaxSubIdentifiers + 1) * 11>;

// The OID text of an OBJECT IDENTIFIER's content, written into `text`
// (with kWrite; else only checked); returns its end.
template <bool kWrite = true>
std::expected<const char*, util::Error> WriteOID(std::string_view c, OIDBuffer& text) {
  // The checks are the same for both values of kWrite. With false nothing is stored, so the
  // returned end equals text.data() and the text is empty. The buffer is not zero-terminated; its
  // length is the returned end minus its start.
  if (c.empty()) return std::unexpected(util::Error("empty object identifier"));
  char* out = text.data();
  char* const end = text.data() + text.size();
  auto arc = [&](uint64_t v) {
    if constexpr (kWrite) {
      *out++ = '.';
      // The buffer has room for one arc more than the limit of 128, and an arc is at most
      // ".4294967295", so to_chars always has space and its error code is not looked at.
      out = std::to_chars(out, end, v).ptr;
    }
  };
  size_t count = 0;
  uint64_t sub = 0;
  size_t subBytes = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const auto b = static_cast<uint8_t>(c[i]);
    // A subidentifier starting with 80 only adds leading zero bits. Refusing it leaves a single
    // encoding for each OID.
    if (subBytes == 0 && b == 0x80) return std::unexpected(util::Error("object identifier with a padded arc"));
    sub = (sub << 7) | (b & 0x7f);
    // Tested at every byte, so sub cannot overflow however many continuation bytes come. The extra
    // 80 is needed for a first subidentifier that packs 2.4294967295; later ones meet the tighter
    // limit below.
    if (++subBytes > 5 || sub > 0xffffffffULL + 80) return std::unexpected(util::Error("object identifier arc too large"));
    // A set top bit means that more bytes of this subidentifier follow.
    if (b & 0x80) continue;
    if (count == 0) {
      // The first subidentifier holds the first two arcs.
      const uint64_t first = sub < 80 ? sub / 40 : 2;
      const uint64_t second = sub - first * 40;
      if (second > 0xffffffffULL) return std::unexpected(util::Error("object identifier arc too large"));
      arc(first);
      arc(second);
      count = 2;
    } else {
      if (sub > 0xffffffffULL) return std::unexpected(util::Error("object identifier arc too large"));
      if (++count > kMaxSubIdentifiers) return std::unexpected(util::Error("object identifier too long"));
      arc(sub);
    }
    sub = 0;
    subBytes = 0;
  }
  // The last byte still had its continuation bit set, so an arc was left open.
  if (subBytes != 0) return std::unexpected(util::Error("truncated object identifier"));
  return out;
}

// What DecodeValue would refuse, found without building the value.
util::Error CheckValue(const TLV& v) {
  switch (v.Tag) {
    case kAsnInteger:
      if (auto x = SignedInteger(v.Content); !x) return x.error();
      return {};
    case kAsnOctetString:
    case kAsnNsapAddress:
    case kAsnOpaque:
      return {};
    case kAsnNull:
    case kAsnNoSuchObject:
    case kAsnNoSuchInstance:
    case kAsnEndOfMibView:
      if (!v.Content.empty()) return util::Errorf("tag 0x%x with content", v.Tag);
      return {};
    case kAsnObjectIdentifier: {
      // Only satisfies WriteOID's signature here; nothing is written to it or read from it.
      OIDBuffer text;
      if (auto end = WriteOID<false>(v.Content, text); !end) return end.error();
      return {};
    }
    case kAsnIPAddress:
      if (v.Content.size() != 4 && v.Content.size() != 16) return util::Errorf("IP address of %d bytes", v.Content.size());
      return {};
    case kAsnCounter32:
    case kAsnGauge32:
    case kAsnTimeTicks:
    case kAsnUinteger32:
      if (auto x = UnsignedInteger(v.Content, 32); !x) return x.error();
      return {};
    case kAsnCounter64:
      if (auto x = UnsignedInteger(v.Content, 64); !x) return x.error();
      return {};
    default:
      return util::Errorf("unknown value type 0x%x", v.Tag);
  }
}

// Several tags share one C++ type, so the result alone does not tell a Gauge32 from TimeTicks, or
// a null from noSuchObject; DecodeVariables keeps the tag beside the value for that.
std::expected<Value, util::Error> DecodeValue(const TLV& v) {
  switch (v.Tag) {
    case kAsnInteger: {
      auto x = SignedInteger(v.Content);
      if (!x) return std::unexpected(x.error());
      return Value(*x);
    }
    case kAsnOctetString:
    case kAsnNsapAddress:
      return Value(Bytes{std::string(v.Content)});
    case kAsnNull:
    case kAsnNoSuchObject:
    case kAsnNoSuchInstance:
    case kAsnEndOfMibView:
      if (!v.Content.empty()) return std::unexpected(util::Errorf("tag 0x%x with content", v.Tag));
      return Value(std::monostate{});
    case kAsnObjectIdentifier: {
      OIDBuffer text;
      auto end = WriteOID(v.Content, text);
      if (!end) return std::unexpected(end.error());
      return Value(std::string(text.data(), static_cast<size_t>(*end - text.data())));
    }
    case kAsnIPAddress: {
      auto ip = IPAddressText(v.Content);
      if (!ip) return std::unexpected(ip.error());
      return Value(std::move(*ip));
    }
    case kAsnCounter32:
    case kAsnGauge32:
    case kAsnTimeTicks:
    case kAsnUinteger32: {
      auto x = UnsignedInteger(v.Content, 32);
      if (!x) return std::unexpected(x.error());
      // The cast loses nothing, since UnsignedInteger has already limited the number to 32 bits.
      return Value(static_cast<uint32_t>(*x));
    }
    case kAsnCounter64: {
      auto x = UnsignedInteger(v.Content, 64);
      if (!x) return std::unexpected(x.error());
      return Value(*x);
    }
    case kAsnOpaque:
      return OpaqueValue(v.Content);
    default:
      return std::unexpected(util::Errorf("unknown value type 0x%x", v.Tag));
  }
}

// Writes the shortest form: 127 is the single byte 7f, 200 becomes 81 c8 and 300 becomes 82 01 2c.
// Zero takes the short form, so the counting loop below always sees at least one byte.
void AppendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  int bytes = 0;
  for (size_t m = n; m > 0; m >>= 8) ++bytes;
  out.push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// The content must not point into out, because the appends before it may reallocate out's storage.
void AppendTLV(std::string& out, uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  AppendLength(out, content.size());
  out.append(content);
}

}  // namespace

std::expected<std::string, util::Error> DecodeOID(std::string_view c) {
  OIDBuffer text;
  auto end = WriteOID(c, text);
  if (!end) return std::unexpected(end.error());
  return std::string(text.data(), static_cast<size_t>(*end - text.data()));
}

std::expected<Head, util::Error> DecodeVersion(std::string_view datagram) {
  // Checked before any parsing, on the whole datagram including its outer header.
  if (datagram.size() > kMaxMessageSize) {
    return std::unexpected(util::Errorf("message of %d bytes, more than %d", datagram.size(), kMaxMessageSize));
  }
  Reader top(datagram);
  auto message = top.Expect(kSequence, "message");
  if (!message) return std::unexpected(message.error());
  Reader r(*message);
  auto version = r.Expect(kAsnInteger, "version");
  if (!version) return std::unexpected(version.error());
  auto v = SignedInteger(*version);
  if (!v) return std::unexpected(util::Errorf("version: %s", v.error().message()));
  // Any version number is returned, known or not; comparing it with the constants is the caller's
  // part, and must come before Rest is given to DecodeV2.
  return Head{*v, r.Left()};
}

std::expected<V2Message, util::Error> DecodeV2(std::string_view rest) {
  Reader r(rest);
  auto community = r.Expect(kAsnOctetString, "community");
  if (!community) return std::unexpected(community.error());
  auto pdu = r.Next();
  if (!pdu) return std::unexpected(util::Errorf("pdu: %s", pdu.error().message()));
  // Every PDU of version 2 has the shape of a request; the version 1 trap
  // has one of its own.
  if ((pdu->Tag & 0xe0) != 0xa0 || pdu->Tag == kTrapV1) {
    return std::unexpected(util::Errorf("pdu type 0x%x", pdu->Tag));
  }
  Reader p(pdu->Content);
  auto requestID = p.Expect(kAsnInteger, "request id");
  if (!requestID) return std::unexpected(requestID.error());
  // The number is decoded only to validate it. The raw bytes are kept, so EncodeResponse can
  // return the identifier exactly as it was sent.
  if (auto id = SignedInteger(*requestID); !id) return std::unexpected(util::Errorf("request id: %s", id.error().message()));
  for (const char* what : {"error status", "error index"}) {
    auto field = p.Expect(kAsnInteger, what);
    if (!field) return std::unexpected(field.error());
    if (auto x = SignedInteger(*field); !x) return std::unexpected(util::Errorf("%s: %s", what, x.error().message()));
  }
  auto varBinds = p.Expect(kSequence, "variables");
  if (!varBinds) return std::unexpected(varBinds.error());
  // The variable list has only been delimited at this point; its contents are first looked into by
  // CheckVariables or DecodeVariables.
  return V2Message{*community, pdu->Tag, *requestID, *varBinds};
}

namespace {

// Calls fn(name, value) for each variable of the list: the OID text of its
// name and its value's TLV; stops at the first error.
template <bool kNames, class Fn>
util::Error WalkVariables(std::string_view varBinds, Fn&& fn) {
  Reader list(varBinds);
  // One buffer serves the whole walk, so the name passed to fn is valid only during that call and
  // must be copied to be kept. With kNames false the name is checked but passed as empty.
  OIDBuffer text;
  while (!list.Empty()) {
    auto varBind = list.Expect(kSequence, "variable");
    if (!varBind) return varBind.error();
    Reader r(*varBind);
    auto name = r.Expect(kAsnObjectIdentifier, "variable name");
    if (!name) return name.error();
    auto end = WriteOID<kNames>(*name, text);
    if (!end) return util::Errorf("variable name: %s", end.error().message());
    auto value = r.Next();
    if (!value) return util::Errorf("variable value: %s", value.error().message());
    // A variable is exactly a name and a value, so leftovers inside its SEQUENCE are an error and
    // not skipped.
    if (!r.Empty()) return util::Error("variable: bytes after the value");
    const std::string_view oid(text.data(), static_cast<size_t>(*end - text.data()));
    if (util::Error err = fn(oid, *value)) {
      // Only now is the name needed when it was not written.
      if (!kNames) {
        // The same bytes passed WriteOID<false> above and both forms apply the same checks, so
        // this cannot fail and full is dereferenced directly.
        auto full = WriteOID<true>(*name, text);
        return util::Errorf("variable %s: %s", std::string_view(text.data(), static_cast<size_t>(*full - text.data())),
                            err.message());
      }
      return util::Errorf("variable %s: %s", oid, err.message());
    }
  }
  return {};
}

}  // namespace

util::Error CheckVariables(std::string_view varBinds, size_t* count) {
  size_t n = 0;
  util::Error err = WalkVariables<false>(varBinds, [&](std::string_view, const TLV& value) {
    // Counted before the check, so a variable with a bad value is included. If the second of three
    // has one, count ends as 2; it is the list's total only when no error is returned.
    ++n;
    return CheckValue(value);
  });
  if (count != nullptr) *count = n;
  return err;
}

util::Error DecodeVariables(std::string_view varBinds, std::vector<Variable>& out) {
  size_t count = 0;
  // A first pass over the outer headers, to reserve once. It stops quietly at a malformed entry;
  // the walk below meets the same entry and reports it.
  for (Reader r(varBinds); !r.Empty() && r.Next();) ++count;
  out.reserve(out.size() + count);
  // The return type is spelled out because the empty braces at the end give nothing to deduce it
  // from. On an error, variables appended before the bad one stay in out.
  return WalkVariables<true>(varBinds, [&](std::string_view oid, const TLV& value) -> util::Error {
    auto decoded = DecodeValue(value);
    if (!decoded) return decoded.error();
    out.push_back(Variable{std::string(oid), value.Tag, std::move(*decoded)});
    return {};
  });
}

// Each length stands before its content, so the message is built from the inside out: PDU, then
// message body, then the outer SEQUENCE. The reserved sizes only leave room for the headers.
std::string EncodeResponse(const V2Message& inform) {
  std::string pdu;
  pdu.reserve(inform.VarBinds.size() + 32);
  AppendTLV(pdu, kAsnInteger, inform.RequestID);
  // The length is passed explicitly because a view made from the literal alone would end at the
  // zero byte and be empty.
  AppendTLV(pdu, kAsnInteger, std::string_view("\0", 1));  // error status: noError
  AppendTLV(pdu, kAsnInteger, std::string_view("\0", 1));  // error index
  AppendTLV(pdu, kSequence, inform.VarBinds);
  std::string message;
  message.reserve(pdu.size() + inform.Community.size() + 16);
  // V2Message does not carry the version, so version 2c is written regardless; the inform has to
  // come from a 2c message.
  AppendTLV(message, kAsnInteger, std::string_view("\1", 1));
  AppendTLV(message, kAsnOctetString, inform.Community);
  AppendTLV(message, kGetResponse, pdu);
  std::string out;
  out.reserve(message.size() + 6);
  AppendTLV(out, kSequence, message);
  return out;
}

}  // namespace kelvane::snmp::traps::ber
