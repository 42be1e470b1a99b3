// FNV-1 64-bit hashing (multiply, then xor: the original FNV-1 order, not
// FNV-1a). Used where a short, stable, non-cryptographic hash of a text is
// wanted, e.g. for context keys and file names derived from identifiers.
//
//   util::Fnv1Hash64 h;
//   h.Write("host:");
//   h.Write(name);
//   uint64_t key = h.Sum64();
//
//   uint64_t k = util::Fnv1_64("a");   // 0xaf63bd4c8601b7be
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane::util {

inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

// Streaming FNV-1 64 hasher. Writing the input in pieces gives the same
// sum as writing it at once.
class Fnv1Hash64 {
 public:
  constexpr Fnv1Hash64() = default;

  constexpr void Write(std::string_view data) {
    uint64_t h = state_;
    for (char c : data) {
      h *= kFnv64Prime;
      h ^= static_cast<uint8_t>(c);
    }
    state_ = h;
  }
  void Write(std::span<const uint8_t> data) {
    Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  constexpr void WriteByte(uint8_t b) {
    state_ *= kFnv64Prime;
    state_ ^= b;
  }

  constexpr uint64_t Sum64() const { return state_; }
  constexpr void Reset() { state_ = kFnv64OffsetBasis; }

 private:
  uint64_t state_ = kFnv64OffsetBasis;
};

// One-shot FNV-1 64 of `data`.
constexpr uint64_t Fnv1_64(std::string_view data) {
  Fnv1Hash64 h;
  h.Write(data);
  return h.Sum64();
}

}  // namespace kelvane::util
