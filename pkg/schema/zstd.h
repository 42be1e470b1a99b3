// The two zstd frame forms of the collector envelopes.
//
// Zstd05Frame compresses into one frame of the 0.5 format generation
// (magic 25 B5 2F FD): libzstd today reads such frames but writes only the
// current format, so the writer is our own (zstd05.cpp). Blocks that do
// not get smaller are stored raw.
//
//   std::string f = schema::Zstd05Frame(body);         // never fails
//   auto g = schema::ZstdCompress(body, 5);             // current format
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::schema {

// The largest block of the 0.5 format.
inline constexpr size_t kZstd05MaxBlock = 131072;

std::string Zstd05Frame(std::string_view data);
void AppendZstd05Frame(std::string& out, std::string_view data);

// One standard zstd frame at the given level (libzstd).
std::expected<std::string, util::Error> ZstdCompress(std::string_view data, int level);
util::Error AppendZstdCompressed(std::string& out, std::string_view data, int level);

}  // namespace kelvane::schema
