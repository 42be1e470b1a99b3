/*
 * Holds the slower half of Dec, namely multi-byte varints and the skipping of unknown fields,
 * along with the builders of error texts. Skip reads through Varint and Len, and a failure at any
 * depth sets fail and returns false at once.
 */
#include "pkg/schema/wire.h"

#include "pkg/util/strfmt.h"

namespace kelvane::schema {

bool Dec::VarintSlow(uint64_t& v) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    // A shift of 70 means ten bytes were read and all continued. Testing it first reports overflow
    // even when the input ends there too.
    if (shift >= 70 || p >= end) {
      v = x;
      return Set(shift >= 70 ? Fail::kOverflow : Fail::kEOF);
    }
    const uint8_t b = *p++;
    // Low groups come first: ac 02 gives 0x2c, then 2 << 7, so 44 + 256 = 300.
    if (shift < 64) x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  v = x;
  return true;
}

bool Dec::Skip(uint32_t wire, LoneEndGroup lone) {
  uint64_t depth = 0;
  for (;;) {
    switch (wire) {
      case 0: {
        uint64_t v;
        if (!Varint(v)) return false;
        break;
      }
      case 1:
        // Compares the distance left, so no pointer past the end is ever formed.
        if (end - p < 8) return Set(Fail::kEOF);
        p += 8;
        break;
      case 2: {
        std::string_view v;
        if (!Len(v)) return false;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) {
          if (lone == LoneEndGroup::kError) return Set(Fail::kEndGroup);
          return true;
        }
        --depth;
        break;
      case 5:
        if (end - p < 4) return Set(Fail::kEOF);
        p += 4;
        break;
      default:
        bad_wire = wire;
        return Set(Fail::kIllegalWire);
    }
    // Depth 0 means the field is complete; inside a group the loop reads the next key instead.
    if (depth == 0) return true;
    if (p >= end) return Set(Fail::kEOF);
    uint64_t key;
    if (!Varint(key)) return false;
    wire = static_cast<uint32_t>(key & 7);
  }
}

util::Error IllegalWireType(uint32_t wire) { return util::Error(util::Sprintf("proto: illegal wireType %d", wire)); }

util::Error WrongWireType(uint32_t wire, std::string_view field) {
  return util::Error(util::Sprintf("proto: wrong wireType = %d for field %s", wire, field));
}

util::Error EndGroupForNonGroup(std::string_view message) {
  return util::Error(util::Sprintf("proto: %s: wiretype end group for non-group", message));
}

util::Error IllegalTag(std::string_view message, int32_t field, uint32_t wire) {
  return util::Error(util::Sprintf("proto: %s: illegal tag %d (wire type %d)", message, field, wire));
}

}  // namespace kelvane::schema
