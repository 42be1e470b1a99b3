/*
 * Converts a transaction collection to and from protobuf wire bytes without generated code.
 * Encoding works from the inside out: each nested message is built as its own string, because its
 * length has to be written before its content. Decoding goes the other way: each message gets a
 * Reader over its own slice of the input, so a nested message cannot read past its end into its
 * parent. Decoders share one loop, which reads a tag, takes the known fields, skips the unknown
 * ones and stops at the first error.
 */
#include "pkg/forwarder/internal/retry/retry_file_format.h"

#include <utility>

#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {
namespace {

// The group types are named but not supported: Reader::skip refuses them along with the unassigned
// values 6 and 7.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes 0xAC 0x02: the low bits 0x2C with the top bit set, then 300 >> 7 = 2. Zero still takes
// one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The low three bits hold the wire type, so field 2 with kBytes gives 2 * 8 + 2 = 18.
void putTag(std::string& out, uint32_t field, WireType wt) { putVarint(out, (uint64_t{field} << 3) | wt); }

// An empty value is still written, as a tag and a length of zero. Callers that want it left out
// use putStringField.
void putBytes(std::string& out, uint32_t field, std::string_view v) {
  putTag(out, field, kBytes);
  putVarint(out, v.size());
  out.append(v);
}

// proto3: a field at its zero value is not written.
void putStringField(std::string& out, uint32_t field, std::string_view v) {
  if (!v.empty()) putBytes(out, field, v);
}

void putVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  putTag(out, field, kVarint);
  putVarint(out, v);
}

std::string encodeEndpoint(const EndpointProto& e) {
  std::string out;
  putStringField(out, 1, e.route);
  putStringField(out, 2, e.name);
  return out;
}

std::string encodeHeaderValues(const HeaderValuesProto& h) {
  std::string out;
  // Repeated strings are written element by element, empty ones included.
  for (const auto& v : h.values) putBytes(out, 1, v);
  return out;
}

std::string encodeTransaction(const HttpTransactionProto& t) {
  std::string out;
  putStringField(out, 1, t.Domain);
  // The endpoint is always written, even when both of its fields are empty.
  putBytes(out, 2, encodeEndpoint(t.Endpoint));
  // Each map entry is a small message of its own, with the name as field 1 and the values as field
  // 2. The map is sorted by name, so equal headers encode to equal bytes.
  for (const auto& [name, values] : t.Headers) {
    std::string entry;
    putBytes(entry, 1, name);
    putBytes(entry, 2, encodeHeaderValues(values));
    putBytes(out, 3, entry);
  }
  putStringField(out, 4, t.Payload);
  putVarintField(out, 5, static_cast<uint64_t>(t.ErrorCount));
  putVarintField(out, 6, static_cast<uint64_t>(t.CreatedAt));
  putVarintField(out, 7, t.Retryable ? 1 : 0);
  // An enum is an int32: a negative value is sign-extended to 64 bits.
  putVarintField(out, 8, static_cast<uint64_t>(static_cast<int64_t>(t.priority)));
  return out;
}

// A reader over one message's bytes.
class Reader {
 public:
  // The reader only views the data, and so do the slices that bytes() returns. The decoders copy
  // what they keep, so their results do not depend on the input buffer.
  explicit Reader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }

  std::expected<uint64_t, util::Error> varint() {
    uint64_t v = 0;
    // Ten bytes at most. The first nine supply 63 bits, so the tenth, at shift 63, may only be 0
    // or 1; anything larger would overflow or continue the number.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::unexpected(util::MakeError("proto: unexpected end of data in varint"));
      auto b = static_cast<uint8_t>(data_[pos_++]);
      if (shift == 63 && b > 1) return std::unexpected(util::MakeError("proto: integer overflow in varint"));
      v |= uint64_t{static_cast<uint8_t>(b & 0x7f)} << shift;
      if (b < 0x80) return v;
    }
    return std::unexpected(util::MakeError("proto: integer overflow in varint"));
  }

  // A field key: number and wire type.
  std::expected<std::pair<uint32_t, uint32_t>, util::Error> tag() {
    auto k = varint();
    if (!k) return std::unexpected(k.error());
    uint64_t field = *k >> 3;
    auto wt = static_cast<uint32_t>(*k & 7);
    // The check is made on the 64-bit value. After narrowing to 32 bits, an oversized number could
    // pass for a valid field.
    if (field == 0 || field > 0x1fffffff) {
      return std::unexpected(util::Errorf("proto: invalid field number %d", field));
    }
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(field), wt};
  }

  std::expected<std::string_view, util::Error> bytes() {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    if (*n > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(util::MakeError("proto: negative length"));
    // Compared with the bytes left, not as pos_ + *n, which could wrap around for a huge length.
    // pos_ never passes the end, so the subtraction cannot underflow.
    if (*n > data_.size() - pos_) return std::unexpected(util::MakeError("proto: truncated length-delimited field"));
    auto v = data_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  // Steps over the value of a field whose tag is already read. This lets a file with additional
  // fields still decode, while a truncated value remains an error.
  util::Error skip(uint32_t field, uint32_t wt) {
    switch (wt) {
      case kVarint:
        if (auto v = varint(); !v) return v.error();
        return {};
      case kFixed64:
        if (data_.size() - pos_ < 8) return util::MakeError("proto: truncated fixed64 field");
        pos_ += 8;
        return {};
      case kBytes:
        if (auto v = bytes(); !v) return v.error();
        return {};
      case kFixed32:
        if (data_.size() - pos_ < 4) return util::MakeError("proto: truncated fixed32 field");
        pos_ += 4;
        return {};
      default:
        return util::Errorf("proto: unsupported wire type %d for field %d", wt, field);
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

util::Error wrongType(std::string_view message, uint32_t field, uint32_t wt) {
  return util::Errorf("proto: cannot parse %s field %d: wrong wire type %d", message, field, wt);
}

// Declares var in the current scope and returns from the enclosing function on failure. It expands
// to two statements, so it needs a braced block and cannot be the sole body of an if.
#define RETRY_TRY(var, expr)                          \
  auto var = (expr);                                  \
  if (!var) return std::unexpected(var.error())

// Missing fields stay empty, and if a field occurs twice the later value replaces the earlier one.
std::expected<EndpointProto, util::Error> decodeEndpoint(std::string_view data) {
  EndpointProto e;
  Reader r(data);
  while (!r.done()) {
    RETRY_TRY(t, r.tag());
    auto [field, wt] = *t;
    if (field == 1 || field == 2) {
      if (wt != kBytes) return std::unexpected(wrongType("EndpointProto", field, wt));
      RETRY_TRY(v, r.bytes());
      (field == 1 ? e.route : e.name).assign(*v);
    } else if (auto err = r.skip(field, wt)) {
      return std::unexpected(err);
    }
  }
  return e;
}

// Each occurrence of field 1 adds one value, so order, duplicates and empty strings survive a
// round trip.
std::expected<HeaderValuesProto, util::Error> decodeHeaderValues(std::string_view data) {
  HeaderValuesProto h;
  Reader r(data);
  while (!r.done()) {
    RETRY_TRY(t, r.tag());
    auto [field, wt] = *t;
    if (field == 1) {
      if (wt != kBytes) return std::unexpected(wrongType("HeaderValuesProto", field, wt));
      RETRY_TRY(v, r.bytes());
      h.values.emplace_back(*v);
    } else if (auto err = r.skip(field, wt)) {
      return std::unexpected(err);
    }
  }
  return h;
}

// An entry without a name or values is accepted, with the missing part left empty.
std::expected<std::pair<std::string, HeaderValuesProto>, util::Error> decodeHeaderEntry(std::string_view data) {
  std::pair<std::string, HeaderValuesProto> entry;
  Reader r(data);
  while (!r.done()) {
    RETRY_TRY(t, r.tag());
    auto [field, wt] = *t;
    if (field == 1) {
      if (wt != kBytes) return std::unexpected(wrongType("HeadersEntry", field, wt));
      RETRY_TRY(v, r.bytes());
      entry.first.assign(*v);
    } else if (field == 2) {
      if (wt != kBytes) return std::unexpected(wrongType("HeadersEntry", field, wt));
      RETRY_TRY(v, r.bytes());
      RETRY_TRY(h, decodeHeaderValues(*v));
      entry.second = std::move(*h);
    } else if (auto err = r.skip(field, wt)) {
      return std::unexpected(err);
    }
  }
  return entry;
}

std::expected<HttpTransactionProto, util::Error> decodeTransaction(std::string_view data) {
  HttpTransactionProto t;
  Reader r(data);
  while (!r.done()) {
    RETRY_TRY(k, r.tag());
    auto [field, wt] = *k;
    switch (field) {
      case 1:
      case 2:
      case 3:
      case 4: {
        if (wt != kBytes) return std::unexpected(wrongType("HttpTransactionProto", field, wt));
        RETRY_TRY(v, r.bytes());
        if (field == 1) {
          t.Domain.assign(*v);
        } else if (field == 2) {
          RETRY_TRY(e, decodeEndpoint(*v));
          t.Endpoint = std::move(*e);
        } else if (field == 3) {
          RETRY_TRY(entry, decodeHeaderEntry(*v));
          // If the same header name occurs in two entries, the later one wins.
          t.Headers[std::move(entry->first)] = std::move(entry->second);
        } else {
          t.Payload.assign(*v);
        }
        break;
      }
      case 5:
      case 6:
      case 7:
      case 8: {
        if (wt != kVarint) return std::unexpected(wrongType("HttpTransactionProto", field, wt));
        RETRY_TRY(v, r.varint());
        // The cast reverses the one in encodeTransaction, so negative numbers come back as they
        // were.
        if (field == 5) t.ErrorCount = static_cast<int64_t>(*v);
        if (field == 6) t.CreatedAt = static_cast<int64_t>(*v);
        if (field == 7) t.Retryable = *v != 0;
        // Keeping the low 32 bits undoes the sign extension: -1 is stored as 64 one bits and reads
        // back as -1. Values outside the enum are kept, not refused.
        if (field == 8) t.priority = static_cast<int32_t>(static_cast<uint32_t>(*v));
        break;
      }
      default:
        if (auto err = r.skip(field, wt)) return std::unexpected(err);
    }
  }
  return t;
}

}  // namespace

std::string EncodeCollection(const HttpTransactionProtoCollection& c) {
  std::string out;
  putVarintField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(c.version)));
  // Unlike single strings, transactions and key ids are written even when empty, so their number
  // and positions are preserved.
  for (const auto& v : c.values) putBytes(out, 2, encodeTransaction(v));
  for (const auto& id : c.api_key_ids) putBytes(out, 3, id);
  return out;
}

std::expected<HttpTransactionProtoCollection, util::Error> DecodeCollection(std::string_view data) {
  HttpTransactionProtoCollection c;
  // The struct starts at version 1, but a zero version is not written, so a missing field has to
  // read as 0. Empty input therefore gives version 0 and no transactions, without an error.
  c.version = 0;
  Reader r(data);
  while (!r.done()) {
    RETRY_TRY(k, r.tag());
    auto [field, wt] = *k;
    if (field == 1) {
      if (wt != kVarint) return std::unexpected(wrongType("HttpTransactionProtoCollection", field, wt));
      RETRY_TRY(v, r.varint());
      c.version = static_cast<int32_t>(static_cast<uint32_t>(*v));
    } else if (field == 2 || field == 3) {
      if (wt != kBytes) return std::unexpected(wrongType("HttpTransactionProtoCollection", field, wt));
      RETRY_TRY(v, r.bytes());
      if (field == 2) {
        // One malformed transaction fails the whole collection; those decoded before it are not
        // returned.
        RETRY_TRY(t, decodeTransaction(*v));
        c.values.push_back(std::move(*t));
      } else {
        c.api_key_ids.emplace_back(*v);
      }
    } else if (auto err = r.skip(field, wt)) {
      return std::unexpected(err);
    }
  }
  return c;
}

#undef RETRY_TRY

}  // namespace kelvane::forwarder::retry
