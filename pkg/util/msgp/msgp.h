// The msgpack primitives of the trace records and the remote-configuration
// messages: an in-memory reader that
// works on the input in place, append-style writers, and the error values
// with their context paths. There is no generic object tree: every record
// reads its own fields with these calls.
//
//   msgp::Reader r(body);
//   uint32_t n = 0;
//   if (auto err = r.ReadMapHeader(n)) return err;
//   ...
//   std::string out;
//   msgp::AppendMapHeader(out, 2);
//   msgp::AppendString(out, "service");
//
// Hostile input: every header's count is checked against the bytes that
// remain before anyone allocates for it (an element takes at least one
// byte, a map entry two), and skipping a value walks nested maps and arrays
// with a counter instead of recursion.
//
// Errors:
//   - ErrShort() is the one shared value for input that ends too early; it
//     never carries a context.
//   - The reader's own errors (wrong kind, width overflow, below zero,
//     invalid lead byte) carry one path: "<message> at 0/1/Start". A context
//     added later goes in front of the path.
//   - Every other error gets " at <context>" appended at each level.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::msgp {

// ---- Errors -------------------------------------------------------------------

// The short-input error, shared by every reader (compare by identity).
const util::Error& ErrShort();

// An error of the reader itself, with its context path.
class ReaderError : public util::ErrorNode {
 public:
  ReaderError(std::string message, std::string path) : message_(std::move(message)), path_(std::move(path)) {}
  std::string Message() const override { return path_.empty() ? message_ : message_ + " at " + path_; }
  const std::string& Bare() const { return message_; }
  const std::string& Path() const { return path_; }

 private:
  std::string message_;
  std::string path_;
};

// A lead byte that starts no type. WithContext gives it a path like the
// reader's other errors; readers whose errors keep this one's own text tell
// it apart by its type.
class InvalidPrefixError final : public ReaderError {
 public:
  using ReaderError::ReaderError;
};

// Lead byte kinds, named as in the errors.
enum class Kind { Str, Bin, Map, Array, Float64, Float32, Bool, Int, Uint, Nil, Ext, Invalid };
std::string_view KindName(Kind k);
Kind KindOf(uint8_t lead);

util::Error ErrType(Kind found, Kind wanted);
util::Error ErrInvalidPrefix(uint8_t lead);
// value does not fit in `bits` bits, signed or not.
util::Error ErrIntOverflow(int64_t value, int bits);
util::Error ErrUintOverflow(uint64_t value, int bits);
util::Error ErrBelowZero(int64_t value);
// A uint 64 above the largest signed 64-bit value where a signed one is read.
util::Error ErrUintOverflowsInt(uint64_t value);

// Adds a context level to err: in front of a reader error's path, appended
// as " at <ctx>" to any other error; the short-input error is returned as is.
util::Error WithContext(const util::Error& err, std::string_view ctx);

// ---- Reader ---------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {}

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  std::string_view Rest() const { return {reinterpret_cast<const char*>(p_), Remaining()}; }
  // Moves on to `rest`, a suffix of the remaining input (the result of a
  // record reader that was given Rest()).
  void Resume(std::string_view rest) { p_ = reinterpret_cast<const uint8_t*>(rest.data()); }

  // The kind of the next value, without consuming it; ErrShort at the end.
  util::Error PeekKind(Kind& k) const;
  // Consumes a nil and returns true when the next value is nil.
  bool TryNil() {
    if (p_ < end_ && *p_ == 0xc0) {
      ++p_;
      return true;
    }
    return false;
  }

  util::Error ReadMapHeader(uint32_t& n) {
    // fixmap, the common case, inline.
    if (p_ < end_ && (*p_ & 0xf0) == 0x80) {
      n = *p_ & 0x0f;
      if (static_cast<size_t>(n) * 2 < Remaining()) {
        ++p_;
        return {};
      }
    }
    return ReadMapHeaderSlow(n);
  }
  util::Error ReadArrayHeader(uint32_t& n) {
    // fixarray, the common case, inline.
    if (p_ < end_ && (*p_ & 0xf0) == 0x90) {
      n = *p_ & 0x0f;
      if (n < Remaining()) {
        ++p_;
        return {};
      }
    }
    return ReadArrayHeaderSlow(n);
  }
  // An array header whose count is not used to size anything (and so is
  // not checked against the input).
  util::Error ReadArrayHeaderUnchecked(uint32_t& n);
  // str kinds only.
  util::Error ReadStr(std::string_view& s);
  // str or bin kinds (keys, lenient text).
  util::Error ReadStrOrBin(std::string_view& s) {
    // fixstr and str 8, the common cases, inline.
    if (p_ < end_) {
      if ((*p_ & 0xe0) == 0xa0) {
        const size_t n = *p_ & 0x1f;
        if (n + 1 <= Remaining()) {
          s = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
          p_ += n + 1;
          return {};
        }
      } else if (*p_ == 0xd9 && Remaining() >= 2) {
        const size_t n = p_[1];
        if (n + 2 <= Remaining()) {
          s = std::string_view(reinterpret_cast<const char*>(p_ + 2), n);
          p_ += n + 2;
          return {};
        }
      }
    }
    return ReadStrOrBinSlow(s);
  }
  // bin kinds only.
  util::Error ReadBin(std::string_view& s);
  // The calls the record decoders share with StreamReader.
  util::Error ReadKey(std::string& /*scratch*/, std::string_view& key) { return ReadStrOrBin(key); }
  util::Error ReadStrInto(std::string& out) {
    std::string_view s;
    if (auto err = ReadStr(s)) return err;
    out.assign(s.data(), s.size());
    return {};
  }
  util::Error ReadBinInto(std::string& out) {
    std::string_view s;
    if (auto err = ReadBin(s)) return err;
    out.assign(s.data(), s.size());
    return {};
  }
  util::Error ReadBool(bool& b);
  util::Error ReadFloat64(double& d);
  // float 64, or float 32 widened.
  util::Error ReadFloat(double& d);
  // Any integer kind; `isUint` tells a uint kind from an int kind.
  util::Error ReadAnyInt(uint64_t& bits, bool& isUint);
  // Strict integer reads with the reader's own range errors.
  util::Error ReadInt64(int64_t& v);
  util::Error ReadInt32(int32_t& v);
  util::Error ReadUint64(uint64_t& v);
  util::Error ReadUint32(uint32_t& v);
  // Skips one value whole, nested maps and arrays included, without recursion.
  util::Error Skip();

 private:
  util::Error ReadLen(uint8_t lead, Kind kind, uint32_t& n);
  util::Error ReadMapHeaderSlow(uint32_t& n);
  util::Error ReadArrayHeaderSlow(uint32_t& n);
  util::Error ReadStrOrBinSlow(std::string_view& s);
  template <class T>
  T Load(const uint8_t* q) const {
    T v;
    std::memcpy(&v, q, sizeof(T));
    if constexpr (sizeof(T) > 1) v = std::byteswap(v);
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- Writers (append to a byte string) -------------------------------------------

// Grows `out` so that `n` more bytes fit: an empty buffer gets exactly n,
// another the larger of twice its capacity and its length plus n.
inline void Reserve(std::string& out, size_t n) {
  if (out.capacity() - out.size() >= n) return;
  if (out.empty()) {
    out.reserve(n);
  } else {
    out.reserve(std::max(2 * out.capacity(), out.size() + n));
  }
}

void AppendMapHeader(std::string& out, uint32_t n);
void AppendArrayHeader(std::string& out, uint32_t n);
void AppendString(std::string& out, std::string_view s);
void AppendBin(std::string& out, std::string_view s);
void AppendUint(std::string& out, uint64_t v);
// Shortest signed form: non-negative values as positive fixint, int 16,
// int 32, int 64 (never int 8 or a uint kind); negative values as negative
// fixint, int 8, int 16, int 32, int 64.
void AppendInt(std::string& out, int64_t v);
void AppendFloat64(std::string& out, double v);
inline void AppendBool(std::string& out, bool b) { out.push_back(b ? '\xc3' : '\xc2'); }
inline void AppendNil(std::string& out) { out.push_back('\xc0'); }

}  // namespace kelvane::msgp
