// The line parsers of the logs inputs over one line of any bytes: plain
// text, Docker json-file lines, CRI lines, the engine's framed stream and
// UTF-16 text in both byte orders. A parser never drops a line nor grows
// it past what its format allows; its status is "info", "error" or none; UTF-16
// text always becomes valid UTF-8.
//
// Input: one byte choosing the parser, then the line.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logs/parser/parser.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace parser = kelvane::logs::parser;

namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The longest content a parser may give for a line of n bytes: every two
// UTF-16 bytes may become three UTF-8 bytes, and an odd last byte a
// replacement character; the other formats only take bytes away.
size_t MaxContent(int which, size_t n) { return which >= 4 ? n / 2 * 3 + 3 : n; }

const parser::Parser& Pick(int which) {
  static const auto noop = parser::Noop();
  static const auto docker = parser::DockerFileFormat();
  static const auto cri = parser::KubernetesFormat();
  static const auto stream = parser::NewDockerStreamFormat("0123456789ab");
  static const auto le = parser::NewEncodedText(parser::ByteOrder::LittleEndian);
  static const auto be = parser::NewEncodedText(parser::ByteOrder::BigEndian);
  const parser::Parser* all[] = {noop.get(), docker.get(), cri.get(), stream.get(), le.get(), be.get()};
  return *all[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 6;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const parser::ParseResult r = Pick(which).Parse(line);
  KELVANE_FUZZ_CHECK(r.status.empty() || r.status == "info" || r.status == "error", "status %s", r.status.c_str());
  KELVANE_FUZZ_CHECK(r.content.size() <= MaxContent(which, line.size()), "parser %d: %zu bytes from a %zu-byte line",
                     which, r.content.size(), line.size());
  if (r.error) {
    // A format error keeps the line whole.
    KELVANE_FUZZ_CHECK(r.content == line || which >= 4, "parser %d: a line in error was changed", which);
  }
  if (which >= 4) {
    KELVANE_FUZZ_CHECK(ValidUTF8(r.content), "UTF-16 text gave invalid UTF-8");
    std::string out;
    parser::UTF16ToUTF8(line, which == 4 ? parser::ByteOrder::LittleEndian : parser::ByteOrder::BigEndian, out);
    KELVANE_FUZZ_CHECK(ValidUTF8(out), "UTF-16 conversion gave invalid UTF-8");
  }
  return 0;
}
