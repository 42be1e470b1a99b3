// The protobuf wire runtime shared by the relaypack codecs: varints,
// eight- and four-byte values, length-delimited values, tags, and a
// reader that skips unknown fields (groups included, without recursion)
// and reports malformed input with the decoder's error texts:
//   "unexpected EOF"                                   input ends inside a field
//   "proto: integer overflow"                          varint longer than 64 bits
//   "proto: negative length found during unmarshaling"
//   "proto: <Msg>: wiretype end group for non-group"
//   "proto: <Msg>: illegal tag %d (wire type %d)"
//   "proto: wrong wireType = %d for field <Field>"
//   "proto: illegal wireType %d"                       unknown field, wire type 6 or 7
// Every read is bounded by the input; nothing is allocated from a length
// before the bytes are known to be there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/unexpected_eof.h"

namespace kelvane::relaypack::wire {

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// ---- Sizes -------------------------------------------------------------------

constexpr size_t SizeVarint(uint64_t v) {
  // 1 + floor(bits / 7), with 0 taking one byte.
  return static_cast<size_t>(((64 - std::countl_zero(v | 1)) * 9 + 64) / 64);
}
constexpr size_t SizeTag(int field) { return SizeVarint(static_cast<uint64_t>(field) << 3); }
// A whole length-delimited field holding n bytes.
constexpr size_t SizeBytesField(int field, size_t n) { return SizeTag(field) + SizeVarint(n) + n; }
constexpr uint32_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
constexpr int32_t UnZigZag32(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

// ---- Writing (appending to a byte string) -------------------------------------

inline void AppendVarint(std::string& out, uint64_t v) {
  char tmp[10];
  size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  out.append(tmp, n);
}
inline void AppendTag(std::string& out, int field, WireType wt) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wt));
}
inline void AppendFixed64(std::string& out, uint64_t v) {
  char tmp[8];
  for (int i = 0; i < 8; ++i) tmp[i] = static_cast<char>(v >> (8 * i));
  out.append(tmp, 8);
}
inline void AppendDouble(std::string& out, double v) { AppendFixed64(out, std::bit_cast<uint64_t>(v)); }

// Fields that leave out their zero value (proto3 singular scalars).
inline void AppendStringField(std::string& out, int field, std::string_view s) {
  if (s.empty()) return;
  AppendTag(out, field, kBytes);
  AppendVarint(out, s.size());
  out.append(s);
}
inline void AppendInt64Field(std::string& out, int field, int64_t v) {
  if (v == 0) return;
  AppendTag(out, field, kVarint);
  AppendVarint(out, static_cast<uint64_t>(v));
}
inline void AppendDoubleField(std::string& out, int field, double v) {
  if (v == 0) return;  // both signs of zero; NaN is written
  AppendTag(out, field, kFixed64);
  AppendDouble(out, v);
}
// A length-delimited field written whatever its content (repeated
// elements, embedded messages).
inline void AppendBytesFieldAlways(std::string& out, int field, std::string_view s) {
  AppendTag(out, field, kBytes);
  AppendVarint(out, s.size());
  out.append(s);
}
// The head of a length-delimited field whose n bytes the caller appends next.
inline void AppendBytesHead(std::string& out, int field, size_t n) {
  AppendTag(out, field, kBytes);
  AppendVarint(out, n);
}

inline size_t SizeStringField(int field, std::string_view s) {
  return s.empty() ? 0 : SizeBytesField(field, s.size());
}
inline size_t SizeInt64Field(int field, int64_t v) {
  return v == 0 ? 0 : SizeTag(field) + SizeVarint(static_cast<uint64_t>(v));
}
inline size_t SizeDoubleField(int field, double v) { return v == 0 ? 0 : SizeTag(field) + 8; }

// ---- Reading -----------------------------------------------------------------

// The error values of the reader ("unexpected EOF" is every decoder's).
using util::ErrUnexpectedEOF;
const util::Error& ErrIntOverflow();
const util::Error& ErrInvalidLength();
util::Error ErrWrongWireType(int wt, std::string_view field);

// Reads one message body. `msg` is the short message name used in errors.
class Reader {
 public:
  Reader(std::string_view data, std::string_view msg) : data_(data), msg_(msg) {}

  bool Done() const { return pos_ >= data_.size(); }
  // Bytes consumed so far.
  size_t Offset() const { return pos_; }

  // The next tag: field number and wire type. Fails on end-group and on
  // field numbers of 0 or below.
  util::Error NextField(int32_t& field, int& wt);
  util::Error ReadVarint(uint64_t& v);
  util::Error ReadFixed64(uint64_t& v);
  util::Error ReadFixed32(uint32_t& v);
  // A length-delimited value (a view into the input).
  util::Error ReadBytes(std::string_view& v);
  // Skips the value of an unknown field of wire type wt.
  util::Error Skip(int wt);

 private:
  std::string_view data_;
  std::string_view msg_;
  size_t pos_ = 0;
};

// Reads every value of a packed entry (its content): varints or 8-byte
// values, each handed to fn(uint64_t). A value that runs past the entry
// is "unexpected EOF".
template <class F>
util::Error ReadPackedVarints(std::string_view data, F&& fn) {
  Reader r(data, {});
  while (!r.Done()) {
    uint64_t v = 0;
    if (auto err = r.ReadVarint(v)) return err;
    fn(v);
  }
  return {};
}
template <class F>
util::Error ReadPackedFixed64(std::string_view data, F&& fn) {
  Reader r(data, {});
  while (!r.Done()) {
    uint64_t v = 0;
    if (auto err = r.ReadFixed64(v)) return err;
    fn(v);
  }
  return {};
}

}  // namespace kelvane::relaypack::wire
