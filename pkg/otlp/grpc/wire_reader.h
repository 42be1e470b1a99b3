// Reading protobuf's wire form by hand, with libprotobuf's limits: varints
// of up to ten bytes, tags of up to five (cut to 32 bits), lengths of up to
// five bytes that must fit in what is left.
//
//   WireReader in(bytes);
//   while (!in.done()) { uint32_t tag; if (!in.tag(tag)) fail(); ... }
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvane::otlp {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The bytes of one message, read field by field.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}
  bool done() const { return p_ == end_; }

  // Up to ten bytes; the bits past 64 fall off.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t c = *p_++;
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // A tag: up to five bytes, its value cut to 32 bits.
  bool tag(uint32_t& t) {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const uint8_t c = *p_++;
      v += static_cast<uint32_t>(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) {
        t = v;
        return true;
      }
    }
    return false;
  }
  // A length-delimited value: a length of up to five bytes, then as many bytes.
  bool len(std::string_view& out) {
    uint64_t n = 0;
    for (int i = 0;; ++i) {
      if (i == 5 || p_ == end_) return false;
      const uint8_t c = *p_++;
      n |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) break;
    }
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool fixed64(uint64_t& v) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&v, p_, 8);
    v = le(v);
    p_ += 8;
    return true;
  }
  bool skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

 private:
  static uint64_t le(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    return __builtin_bswap64(v);
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace kelvane::otlp
