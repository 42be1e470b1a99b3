#include "pkg/schema/zstd.h"

#include <zstd.h>

#include <cstring>

namespace kelvane::schema {

void AppendZstd05RawFrame(std::string& out, std::string_view data) {
  const size_t blocks = (data.size() + kZstd05MaxBlock - 1) / kZstd05MaxBlock;
  const size_t at = out.size();
  const size_t total = 5 + 3 * blocks + data.size() + 3;
  out.resize_and_overwrite(at + total, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<unsigned char*>(buf) + at;
    // Magic number 0xFD2FB525, little-endian, then the frame header: the
    // window log less 11 (17: a full block fits the streaming decoder's
    // window).
    *p++ = 0x25;
    *p++ = 0xB5;
    *p++ = 0x2F;
    *p++ = 0xFD;
    *p++ = 0x06;
    for (size_t off = 0; off < data.size(); off += kZstd05MaxBlock) {
      const size_t n = std::min(kZstd05MaxBlock, data.size() - off);
      // Block type 1 (raw) in the top two bits, then the 19-bit size.
      *p++ = static_cast<unsigned char>(0x40 | (n >> 16));
      *p++ = static_cast<unsigned char>(n >> 8);
      *p++ = static_cast<unsigned char>(n);
      std::memcpy(p, data.data() + off, n);
      p += n;
    }
    // The end block.
    *p++ = 0xC0;
    *p++ = 0x00;
    *p++ = 0x00;
    return at + total;
  });
}

std::string Zstd05RawFrame(std::string_view data) {
  std::string out;
  AppendZstd05RawFrame(out, data);
  return out;
}

util::Error AppendZstdCompressed(std::string& out, std::string_view data, int level) {
  const size_t bound = ZSTD_compressBound(data.size());
  const size_t at = out.size();
  size_t written = 0;
  out.resize_and_overwrite(at + bound, [&](char* buf, size_t) {
    written = ZSTD_compress(buf + at, bound, data.data(), data.size(), level);
    return ZSTD_isError(written) ? at : at + written;
  });
  if (ZSTD_isError(written)) return util::Error(ZSTD_getErrorName(written));
  return {};
}

std::expected<std::string, util::Error> ZstdCompress(std::string_view data, int level) {
  std::string out;
  if (auto err = AppendZstdCompressed(out, data, level)) return std::unexpected(err);
  return out;
}

}  // namespace kelvane::schema
