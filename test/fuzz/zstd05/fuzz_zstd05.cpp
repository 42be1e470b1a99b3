// The 0.5 frame writer against libzstd's reader: any bytes, compressed,
// read back to the very same bytes, both in one call into a buffer of
// exactly their size and streamed through small buffers.
//
// Input: one byte of shape, then the data. Below 0x80 the data is taken as
// it is; from 0x80 it is repeated (the low seven bits choose how many
// times, up to about 256 KiB in all) with a counter byte between copies, so
// that blocks fill and matches cross them.
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "pkg/schema/zstd.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace {

std::string Shape(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] < 0x80 || body.empty()) return body;
  const size_t copies = std::min<size_t>(1 + (data[0] & 0x7F) * 64, (size_t{1} << 18) / body.size() + 1);
  std::string s;
  for (size_t i = 0; i < copies; ++i) {
    s += body;
    s += static_cast<char>(i);
  }
  return s;
}

std::string Streamed(const std::string& frame, size_t piece) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  std::string out, buf(piece, '\0');
  ZSTD_inBuffer in{frame.data(), 0, 0};
  for (;;) {
    in.size = std::min(frame.size(), std::max<size_t>(in.size + piece, 5));
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(ds, &o, &in);
    KELVANE_FUZZ_CHECK(!ZSTD_isError(r), "streamed: %s", ZSTD_getErrorName(r));
    out.append(buf.data(), o.pos);
    if (r == 0) break;
    KELVANE_FUZZ_CHECK(!(in.size == frame.size() && in.pos == in.size && o.pos == 0), "streamed: frame cut short");
  }
  ZSTD_freeDStream(ds);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input = Shape(data, size);
  const std::string frame = kelvane::schema::Zstd05Frame(input);
  const size_t blocks = (input.size() + kelvane::schema::kZstd05MaxBlock - 1) / kelvane::schema::kZstd05MaxBlock;
  KELVANE_FUZZ_CHECK(frame.size() <= 8 + 3 * blocks + input.size(), "%zu bytes framed in %zu", input.size(),
                     frame.size());

  std::string whole(input.size(), '\0');
  const size_t n = ZSTD_decompress(whole.data(), whole.size(), frame.data(), frame.size());
  KELVANE_FUZZ_CHECK(!ZSTD_isError(n), "whole: %s", ZSTD_getErrorName(n));
  KELVANE_FUZZ_CHECK(n == input.size() && whole == input, "whole: %zu bytes back of %zu", n, input.size());
  const std::string streamed = Streamed(frame, 1 + size % 5000);
  KELVANE_FUZZ_CHECK(streamed == input, "streamed: %zu bytes back of %zu", streamed.size(), input.size());
  return 0;
}
