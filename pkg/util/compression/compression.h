// Payload compression in the zlib format (RFC 1950).
//
//   auto body = compression::Compress(payload);   // default level, no preset dictionary
//   size_t worst = compression::CompressBound(payload.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::compression {

// `src` in the zlib format at the default compression level.
[[nodiscard]] std::expected<std::string, util::Error> Compress(std::string_view src);
[[nodiscard]] inline std::expected<std::string, util::Error> Compress(std::span<const uint8_t> src) {
  return Compress(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
}

// The largest compressed length of n bytes: n + (n >> 12) + (n >> 14) + (n >> 25) + 13.
constexpr size_t CompressBound(size_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

}  // namespace kelvane::compression
