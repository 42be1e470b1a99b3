// Where the last block of a complete raw deflate stream (RFC 1951) starts
// and how it ends, found by walking the blocks: their headers, code
// tables and symbols are read, nothing is written out. The stream
// compressor uses it to turn a finished segment into the middle part of a
// longer stream (the last block's final bit cleared, a sync point after).
//
//   auto last = stream::FindLastBlock(segment);
//   if (last) clear bit last->headerBit, mind last->unusedBits
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvane::stream {

struct LastBlock {
  // Bit offset of the last block's header (its final-block bit), counted
  // from bit 0 of byte 0, least significant bit first.
  size_t headerBit = 0;
  // High bits of the last byte that the stream leaves unused (0 to 7).
  int unusedBits = 0;
};

// nullopt when `seg` is not exactly one complete deflate stream (bad codes
// or lengths, no final block, bytes after it, or cut short).
std::optional<LastBlock> FindLastBlock(std::string_view seg);

}  // namespace kelvane::stream
