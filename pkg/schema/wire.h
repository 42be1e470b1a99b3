// The runtime under the message classes that cmake/protoc-gen-kelvane
// generates: the protobuf wire format (varints, keys, lengths) written back
// to front and read with bounds, the shared skipper of unknown fields, the
// value-semantic owner of nested records, and the text and JSON writers.
//
// Generated code is the only intended user; application code uses the
// generated classes (Size, Marshal, Unmarshal, String, Json...).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/unexpected_eof.h"

namespace kelvane::schema {

class TextOut;
class JsonOut;

// The number of bytes of the varint of x (1 to 10).
inline size_t Sov(uint64_t x) { return (static_cast<size_t>(std::bit_width(x | 1)) + 6) / 7; }
// Zig-zag of a signed 32-bit value.
inline uint32_t Zig32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
inline int32_t Unzig32(uint32_t z) { return static_cast<int32_t>((z >> 1) ^ (~(z & 1) + 1)); }

// Backward writers: each writes its value so that it ends at p and returns
// the new start.
inline uint8_t* PutVarintBack(uint8_t* p, uint64_t x) {
  const size_t n = Sov(x);
  p -= n;
  uint8_t* q = p;
  while (x >= 0x80) {
    *q++ = static_cast<uint8_t>(x) | 0x80;
    x >>= 7;
  }
  *q = static_cast<uint8_t>(x);
  return p;
}
inline uint8_t* PutBytesBack(uint8_t* p, std::string_view s) {
  p -= s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}
inline uint8_t* PutFixed32Back(uint8_t* p, uint32_t v) {
  p -= 4;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* PutFixed64Back(uint8_t* p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* PutFloatBack(uint8_t* p, float f) { return PutFixed32Back(p, std::bit_cast<uint32_t>(f)); }
inline uint8_t* PutDoubleBack(uint8_t* p, double d) { return PutFixed64Back(p, std::bit_cast<uint64_t>(d)); }

// Why a read failed; the generated file turns it into its own error values.
enum class Fail : uint8_t { kNone, kEOF, kOverflow, kNegLen, kEndGroup, kIllegalWire };

// How the skipper treats an end-group key that no start-group opened: as an
// error ("proto: unexpected end of group") or as a field of its own.
enum class LoneEndGroup : uint8_t { kError, kSkip };

// How a length whose end lies beyond the input is reported. kEOF: always
// "unexpected EOF". kSignedEnd: positions count from the start of the
// message as signed 64-bit numbers, and an end position that overflows is
// a negative length; an end that merely passes the input is "unexpected EOF".
enum class LenEnd : uint8_t { kEOF, kSignedEnd };

// A bounded reader over one message's bytes.
struct Dec {
  const uint8_t* p;
  const uint8_t* end;
  // The message's first byte when positions are signed (LenEnd::kSignedEnd),
  // else null. A map entry or a packed run keeps its message's start.
  const uint8_t* start = nullptr;
  Fail fail = Fail::kNone;
  uint32_t bad_wire = 0;

  explicit Dec(std::string_view s, LenEnd len_end = LenEnd::kEOF)
      : p(reinterpret_cast<const uint8_t*>(s.data())),
        end(reinterpret_cast<const uint8_t*>(s.data()) + s.size()),
        start(len_end == LenEnd::kSignedEnd ? p : nullptr) {}
  // The bytes must outlive the reader.
  Dec(std::string&&) = delete;
  // A reader over a part of this reader's input (a map entry, a packed run)
  // whose positions still count from this message's start.
  Dec Part(std::string_view s) const {
    Dec r(s);
    r.start = start;
    return r;
  }
  bool done() const { return p >= end; }

  // On failure v holds the 7-bit groups read before it (0 when none was).
  bool Varint(uint64_t& v) {
    if (p < end && *p < 0x80) {
      v = *p++;
      return true;
    }
    return VarintSlow(v);
  }
  bool VarintSlow(uint64_t& v);
  bool Fixed32(uint32_t& v) {
    if (end - p < 4) return Set(Fail::kEOF);
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    p += 4;
    return true;
  }
  bool Fixed64(uint64_t& v) {
    if (end - p < 8) return Set(Fail::kEOF);
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += 8;
    return true;
  }
  bool Float(float& f) {
    uint32_t v;
    if (!Fixed32(v)) return false;
    f = std::bit_cast<float>(v);
    return true;
  }
  bool Double(double& d) {
    uint64_t v;
    if (!Fixed64(v)) return false;
    d = std::bit_cast<double>(v);
    return true;
  }
  // A length-delimited value: its bytes, bounded by this reader's end.
  bool Len(std::string_view& out) {
    uint64_t n;
    if (!Varint(n)) return false;
    if (static_cast<int64_t>(n) < 0) return Set(Fail::kNegLen);
    if (n > static_cast<uint64_t>(end - p)) return Set(PastEnd(n));
    out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  bool String(std::string& s) {
    std::string_view v;
    if (!Len(v)) return false;
    s.assign(v);
    return true;
  }
  bool Bytes(std::optional<std::string>& s) {
    std::string_view v;
    if (!Len(v)) return false;
    s.emplace(v);
    return true;
  }
  // Skips the rest of a field whose key (of wire type `wire`) was just read.
  // Groups are followed by counting their depth, never by recursion.
  bool Skip(uint32_t wire, LoneEndGroup lone);
  bool Set(Fail f) {
    fail = f;
    return false;
  }
  // Why a length of n from the current position reaches past the input.
  Fail PastEnd(uint64_t n) const {
    if (start != nullptr && n > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(p - start)) {
      return Fail::kNegLen;
    }
    return Fail::kEOF;
  }
};

// The "unexpected EOF" error every decoder shares.
using util::ErrUnexpectedEOF;
// "proto: illegal wireType %d".
util::Error IllegalWireType(uint32_t wire);
// "proto: wrong wireType = %d for field X".
util::Error WrongWireType(uint32_t wire, std::string_view field);
// "proto: M: wiretype end group for non-group".
util::Error EndGroupForNonGroup(std::string_view message);
// "proto: M: illegal tag %d (wire type %d)".
util::Error IllegalTag(std::string_view message, int32_t field, uint32_t wire);

// An optional owned nested record with value semantics (copies are deep).
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  // A present record holding v.
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  // The record, created empty when absent.
  T& mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

inline bool BytesEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const std::string_view x = a ? std::string_view(*a) : std::string_view();
  const std::string_view y = b ? std::string_view(*b) : std::string_view();
  return x == y;
}

}  // namespace kelvane::schema
