#include "pkg/util/compression/compression.h"

#include <zlib.h>

#include "pkg/util/strfmt.h"

namespace kelvane::compression {

std::expected<std::string, util::Error> Compress(std::string_view src) {
  // CompressBound is zlib's own bound for this level, so one call fits.
  std::string out(CompressBound(src.size()), '\0');
  uLongf len = static_cast<uLongf>(out.size());
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(src.data()),
                           static_cast<uLong>(src.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return std::unexpected(util::Errorf("zlib: compression failed: %s", zError(rc)));
  out.resize(len);
  return out;
}

}  // namespace kelvane::compression
