// The two zstd frame forms of the collector envelopes.
//
// Zstd05RawFrame writes a frame of the 0.5 format generation (magic
// 25 B5 2F FD) whose blocks are stored raw: libzstd today reads such frames
// but writes only the current format, and a raw block is the one 0.5 block
// that needs no entropy tables. The bytes are not compressed.
//
//   std::string f = schema::Zstd05RawFrame(body);      // never fails
//   auto g = schema::ZstdCompress(body, 5);             // current format
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::schema {

// The largest block of the 0.5 format.
inline constexpr size_t kZstd05MaxBlock = 131072;

std::string Zstd05RawFrame(std::string_view data);
void AppendZstd05RawFrame(std::string& out, std::string_view data);

// One standard zstd frame at the given level (libzstd).
std::expected<std::string, util::Error> ZstdCompress(std::string_view data, int level);
util::Error AppendZstdCompressed(std::string& out, std::string_view data, int level);

}  // namespace kelvane::schema
