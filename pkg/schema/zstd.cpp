/*
 * Compresses with libzstd straight into the tail of the caller's string, avoiding a second buffer.
 */
#include "pkg/schema/zstd.h"

#include <zstd.h>

namespace kelvane::schema {

util::Error AppendZstdCompressed(std::string& out, std::string_view data, int level) {
  const size_t bound = ZSTD_compressBound(data.size());
  const size_t at = out.size();
  size_t written = 0;
  // The returned length becomes the string's size, so an error restores the old content. data must
  // not view out, whose bytes may move here.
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
