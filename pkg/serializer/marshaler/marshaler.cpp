#include "pkg/serializer/marshaler/marshaler.h"

#include <charconv>
#include <cmath>

#include "pkg/util/strfmt.h"

namespace kelvane::marshaler {

BufferContext DefaultBufferContext() {
  BufferContext ctx;
  ctx.CompressorInput.reserve(1024);
  ctx.CompressorOutput.reserve(1024);
  ctx.PrecompressionBuf.reserve(1024);
  return ctx;
}

JsonStream& JsonStream::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf_.reserve(buf_.size() + s.size() + 2);
  buf_.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buf_.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        buf_.append("\\\"");
        break;
      case '\\':
        buf_.append("\\\\");
        break;
      case '\n':
        buf_.append("\\n");
        break;
      case '\r':
        buf_.append("\\r");
        break;
      case '\t':
        buf_.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        buf_.append(esc, 6);
      }
    }
  }
  buf_.append(s.data() + start, s.size() - start);
  buf_.push_back('"');
  return *this;
}

JsonStream& JsonStream::Int(int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
  return *this;
}

JsonStream& JsonStream::Uint(uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
  return *this;
}

JsonStream& JsonStream::Float(double v) {
  if (!std::isfinite(v)) {
    SetError(util::Errorf("unsupported value: %f", v));
    return *this;
  }
  char tmp[400];
  const double a = std::fabs(v);
  const auto format =
      (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, format);
  buf_.append(tmp, r.ptr);
  return *this;
}

}  // namespace kelvane::marshaler
