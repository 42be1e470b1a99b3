// Reading protobuf's wire form by hand, with libprotobuf's limits: varints
// of up to ten bytes, tags of up to five (cut to 32 bits), lengths of up to
// five bytes that must fit in what is left, nesting of up to 100 messages
// (groups of unknown fields counted). No libprotobuf headers: decoders that
// read an encoded request straight into their own records use it.
//
//   WireReader in(bytes);
//   while (!in.done()) { uint32_t tag; if (!in.tag(tag)) fail(); ... }
//
//   // or field by field, unknown fields skipped:
//   Fields(bytes, kMaxDepth, [&](WireReader& in, uint32_t num, uint32_t type, int depth) {
//     if (num == 1) return Message(in, type, depth, [&](std::string_view b, int d) { ... });
//     return R::Unknown;
//   });
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvane::util::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The bytes of one message, read field by field.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}
  bool done() const { return p_ == end_; }
  // The bytes not read yet.
  size_t left() const { return static_cast<size_t>(end_ - p_); }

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

// Whether `s` is plain ASCII (and so valid UTF-8), eight bytes at a time:
// most texts of a request are, and skip the full check.
inline bool AsciiOnly(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// libprotobuf's default recursion limit: the messages below the top one
// may nest this deep, groups of unknown fields counted as messages.
inline constexpr int kMaxDepth = 100;

bool SkipField(WireReader& in, uint32_t tag, int depth);

// The fields of a group of an unknown field up to its end, which must carry
// the group's number.
inline bool SkipGroup(WireReader& in, uint32_t num, int depth) {
  if (depth <= 0) return false;
  while (!in.done()) {
    uint32_t t = 0;
    if (!in.tag(t) || t == 0) return false;
    if ((t & 7) == kEndGroup) return (t >> 3) == num;
    if (!SkipField(in, t, depth - 1)) return false;
  }
  return false;  // the group runs past its message
}

// The value of an unknown field (or of a known one with another wire type).
inline bool SkipField(WireReader& in, uint32_t tag, int depth) {
  if ((tag >> 3) == 0) return false;
  uint64_t v = 0;
  std::string_view b;
  switch (tag & 7) {
    case kVarint: return in.varint(v);
    case kFixed64: return in.skip(8);
    case kLen: return in.len(b);
    case kFixed32: return in.skip(4);
    case kStartGroup: return SkipGroup(in, tag >> 3, depth);
    default: return false;
  }
}

// How many times field `num` comes in a message, to size a list before its
// records go in (a list grown in an arena leaves its earlier storage
// behind); a malformed message is counted as far as it goes, as its
// decoding refuses it anyway.
inline size_t Count(std::string_view b, uint32_t num) {
  WireReader in(b);
  size_t n = 0;
  while (!in.done()) {
    uint32_t t = 0;
    if (!in.tag(t) || t == 0 || (t & 7) == kEndGroup) break;
    // Every counted list is one of messages: a field of another wire type
    // is skipped by the decoding and must not make room.
    if ((t >> 3) == num && (t & 7) == kLen) ++n;
    if (!SkipField(in, t, kMaxDepth)) break;
  }
  return n;
}

template <class V>
void Reserve(V& v, std::string_view b, uint32_t num) {
  v.reserve(v.size() + Count(b, num));
}
// The same for two lists of one message, in one pass.
template <class V, class W>
void Reserve(V& v, uint32_t num, W& w, uint32_t wnum, std::string_view b) {
  WireReader in(b);
  size_t n = 0, m = 0;
  while (!in.done()) {
    uint32_t t = 0;
    if (!in.tag(t) || t == 0 || (t & 7) == kEndGroup) break;
    const bool len = (t & 7) == kLen;
    n += len && (t >> 3) == num;
    m += len && (t >> 3) == wnum;
    if (!SkipField(in, t, kMaxDepth)) break;
  }
  v.reserve(v.size() + n);
  w.reserve(w.size() + m);
}

// What a field handler made of a field.
enum class R { Fail, Ok, Unknown };

// Every field of a message through `on(in, number, wireType, depth)`; the
// fields it leaves (Unknown) are skipped. A tag 0 or an end of group ends
// the message early, which refuses it.
template <class F>
bool Fields(std::string_view b, int depth, F&& on) {
  WireReader in(b);
  while (!in.done()) {
    uint32_t t = 0;
    if (!in.tag(t) || t == 0 || (t & 7) == kEndGroup) return false;
    switch (on(in, t >> 3, t & 7, depth)) {
      case R::Fail: return false;
      case R::Ok: break;
      case R::Unknown:
        if (!SkipField(in, t, depth)) return false;
        break;
    }
  }
  return true;
}

inline R Varint(WireReader& in, uint32_t type, uint64_t& v) {
  if (type != kVarint) return R::Unknown;
  return in.varint(v) ? R::Ok : R::Fail;
}
inline R Fixed64(WireReader& in, uint32_t type, uint64_t& v) {
  if (type != kFixed64) return R::Unknown;
  return in.fixed64(v) ? R::Ok : R::Fail;
}
// A bytes field, its value into `out` (a view of the message's bytes).
inline R Bytes(WireReader& in, uint32_t type, std::string_view* out = nullptr) {
  std::string_view s;
  if (type != kLen) return R::Unknown;
  if (!in.len(s)) return R::Fail;
  if (out) *out = s;
  return R::Ok;
}
// A message field: `parse(bytes, depth)` one level down.
template <class F>
R Message(WireReader& in, uint32_t type, int depth, F&& parse) {
  if (type != kLen) return R::Unknown;
  std::string_view b;
  if (!in.len(b) || depth <= 0) return R::Fail;
  return parse(b, depth - 1) ? R::Ok : R::Fail;
}

}  // namespace kelvane::util::wire
