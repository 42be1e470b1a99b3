// Helpers shared by the trace record codecs: the lenient msgpack value
// readers of spans, protobuf writing into a sized buffer, and the compact
// text form. Implementation only; callers include the record headers.
//
//   std::string s;
//   if (auto err = internal::ParseString(r, s)) return err;
//   char* p = internal::PutString(buf, 1, span.Service);
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/trace/pb/msgp.h"
#include "pkg/util/text_copy.h"
#include "relaypack/wire.h"

namespace kelvane::trace::pb::internal {

namespace wire = relaypack::wire;

// ---- lenient msgpack readers (spans and the dictionary form) ----

// Calls word(at) at the offsets of 8-byte words that cover n bytes, n at
// least 8: texts of up to 32 bytes take two or four words, overlapping,
// without a loop.
template <class F>
[[gnu::always_inline]] inline void EachWord(size_t n, F&& word) {
  if (n > 32) {
    for (size_t i = 0; i + 16 <= n; i += 16) {
      word(i);
      word(i + 8);
    }
  } else if (n > 16) {
    word(0);
    word(8);
  } else {
    word(0);
  }
  if (n > 16) word(n - 16);
  word(n - 8);
}

// Whether every byte is ASCII.
[[gnu::always_inline]] inline bool IsAscii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t acc = 0;
  if (n >= 8) {
    EachWord(n, [&](size_t at) {
      uint64_t w;
      std::memcpy(&w, p + at, 8);
      acc |= w;
    });
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  }
  return (acc & 0x8080808080808080ull) == 0;
}
// Whether text that is not all ASCII is valid UTF-8.
bool ValidMultibyteUTF8(std::string_view s);
[[gnu::always_inline]] inline bool ValidUTF8(std::string_view s) { return IsAscii(s) || ValidMultibyteUTF8(s); }
// Valid text unchanged; otherwise one U+FFFD per byte that begins no valid
// sequence.
std::string RepairText(std::string_view s);

// Copies n bytes from src to dst and tells whether every byte was ASCII,
// so that text is checked in the same pass that copies it.
[[gnu::always_inline]] inline bool CopyAscii(char* dst, const char* src, size_t n) {
  uint64_t acc = 0;
  if (n >= 8) {
    EachWord(n, [&](size_t at) {
      uint64_t w;
      std::memcpy(&w, src + at, 8);
      std::memcpy(dst + at, &w, 8);
      acc |= w;
    });
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    acc = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = src[i];
      acc |= static_cast<unsigned char>(src[i]);
    }
  }
  return (acc & 0x8080808080808080ull) == 0;
}

// Copies v into out, reusing its storage. (The size handed to a
// resize_and_overwrite operation is not used: libstdc++ 12 passes the grown
// capacity there, not the size asked for.)
inline void AssignText(std::string& out, std::string_view v) {
  out.resize_and_overwrite(v.size(), [&](char* p, size_t) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

// Copies text into out, reusing its storage; invalid UTF-8 is repaired.
// ASCII, nearly all text, is recognised while it is copied.
inline void AssignRepairedText(std::string& out, std::string_view v) {
  bool ascii = true;
  out.resize_and_overwrite(v.size(), [&](char* p, size_t) {
    ascii = CopyAscii(p, v.data(), v.size());
    return v.size();
  });
  if (!ascii && !ValidUTF8(v)) out = RepairText(v);
}

// str or bin; nil gives empty text; invalid UTF-8 is repaired.
inline util::Error ParseString(msgp::Reader& r, std::string& out) {
  if (r.TryNil()) {
    out.clear();
    return {};
  }
  std::string_view v;
  if (auto err = r.ReadStrOrBin(v)) return err;
  AssignRepairedText(out, v);
  return {};
}
// The same as a view: into the input when the text is valid, else into
// `scratch`, which holds the repaired text.
inline util::Error ParseStringView(msgp::Reader& r, std::string_view& out, std::string& scratch) {
  if (r.TryNil()) {
    out = {};
    return {};
  }
  if (auto err = r.ReadStrOrBin(out)) return err;
  if (!ValidUTF8(out)) {
    scratch = RepairText(out);
    out = scratch;
  }
  return {};
}
// Any integer kind, taken modulo 2^64; nil gives 0.
util::Error ParseUint64(msgp::Reader& r, uint64_t& v);
// Int kinds; uint kinds up to 2^63 - 1; nil gives 0.
util::Error ParseInt64(msgp::Reader& r, int64_t& v);
util::Error ParseInt32(msgp::Reader& r, int32_t& v);
// float 64 or any integer kind; nil gives 0; float 32 is refused.
util::Error ParseFloat64(msgp::Reader& r, double& v);

// Span maps in the common encodings are read by a reader without error
// values, and read again by the general one only when it gives up (see
// span.cpp). Tests turn the first off to hold the two to the same results.
void UseFastSpanReaderForTest(bool on);

// ---- protobuf writing into a buffer of the exact size ----

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
inline char* PutTag(char* p, int field, int wt) {
  return PutVarint(p, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wt));
}
// Copies s to p; the short texts of spans without a call.
inline char* PutText(char* p, std::string_view s) { return util::CopyText(p, s); }
inline char* PutBytes(char* p, int field, std::string_view s) {
  p = PutTag(p, field, wire::kBytes);
  p = PutVarint(p, s.size());
  return PutText(p, s);
}
// Text and bytes fields left out when empty.
inline char* PutString(char* p, int field, std::string_view s) { return s.empty() ? p : PutBytes(p, field, s); }
inline char* PutUint(char* p, int field, uint64_t v) {
  if (v == 0) return p;
  return PutVarint(PutTag(p, field, wire::kVarint), v);
}
inline char* PutFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
// Doubles left out when equal to zero (either sign); NaN is written.
inline char* PutDouble(char* p, int field, double v) {
  if (v == 0) return p;
  return PutFixed64(PutTag(p, field, wire::kFixed64), std::bit_cast<uint64_t>(v));
}
inline size_t SizeString(int field, std::string_view s) {
  return s.empty() ? 0 : wire::SizeBytesField(field, s.size());
}
inline size_t SizeUint(int field, uint64_t v) { return v == 0 ? 0 : wire::SizeTag(field) + wire::SizeVarint(v); }
inline size_t SizeDouble(int field, double v) { return v == 0 ? 0 : wire::SizeTag(field) + 8; }
inline size_t SizeMessage(int field, size_t n) { return wire::SizeTag(field) + wire::SizeVarint(n) + n; }

// Map entries: key (field 1) and value (field 2) always written.
inline size_t SizeStringEntry(std::string_view k, std::string_view v) {
  return wire::SizeBytesField(1, k.size()) + wire::SizeBytesField(2, v.size());
}
inline size_t SizeDoubleEntry(std::string_view k) { return wire::SizeBytesField(1, k.size()) + 9; }
inline char* PutStringEntry(char* p, int field, std::string_view k, std::string_view v) {
  p = PutTag(p, field, wire::kBytes);
  p = PutVarint(p, SizeStringEntry(k, v));
  p = PutBytes(p, 1, k);
  return PutBytes(p, 2, v);
}
inline char* PutDoubleEntry(char* p, int field, std::string_view k, double v) {
  p = PutTag(p, field, wire::kBytes);
  p = PutVarint(p, SizeDoubleEntry(k));
  p = PutBytes(p, 1, k);
  p = PutTag(p, 2, wire::kFixed64);
  return PutFixed64(p, std::bit_cast<uint64_t>(v));
}

// A map entry read by position: the key, then the value when the entry has
// bytes left (field numbers inside the entry are not checked).
util::Error ReadStringEntry(std::string_view entry, std::string_view& key, std::string_view& value);
util::Error ReadDoubleEntry(std::string_view entry, std::string_view& key, double& value);

// ---- compact text form ----

// "name:" followed by the quoted, escaped text; a space before every field
// but the first.
void TextString(std::string& out, std::string_view name, std::string_view value);
void TextUint(std::string& out, std::string_view name, uint64_t v);
void TextInt(std::string& out, std::string_view name, int64_t v);
void TextDouble(std::string& out, std::string_view name, double v);
void TextBool(std::string& out, std::string_view name, bool v);
// Opens "name:{" and closes "}".
void TextOpen(std::string& out, std::string_view name);
inline void TextClose(std::string& out) { out.push_back('}'); }

}  // namespace kelvane::trace::pb::internal
