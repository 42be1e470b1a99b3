// The scalar parsers of settings and payloads: durations, RFC 3339 times,
// sizes, booleans, integers, floats, dates, URLs and base64. Every text is
// either refused with an error or read; what the formatters write of a
// value read must read back as the same value.
//
// Input: one byte choosing the parser, then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/cascara/cast.h"
#include "pkg/cascara/value.h"
#include "pkg/util/base64.h"
#include "pkg/util/duration.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/url.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace util = kelvane::util;
namespace cascara = kelvane::cascara;

namespace {

// Compares durations and not texts, so a text spelled differently from the formatter's output
// still passes if both give the same value.
void Duration(std::string_view s) {
  auto d = util::ParseDuration(s);
  if (!d) return;
  const std::string text = util::FormatDuration(*d);
  auto back = util::ParseDuration(text);
  // The view s has no terminating zero, so it is copied into a std::string before %s prints it.
  // Testing back first keeps a refused text from being dereferenced.
  KELVANE_FUZZ_CHECK(back && *back == *d, "duration %s read back from %s", text.c_str(), std::string(s).c_str());
}

void RFC3339(std::string_view s) {
  auto t = util::ParseRFC3339(s);
  if (!t) return;
  const std::string text = util::FormatRFC3339Nano(*t);
  auto back = util::ParseRFC3339(text);
  KELVANE_FUZZ_CHECK(back && *back == *t, "time %s does not read back", text.c_str());
  (void)cascara::StringToDate(s);
}

// The count goes back as bare decimal digits, so the second parse sees no unit, whatever the input
// carried.
void Size(std::string_view s) {
  auto n = cascara::ParseSizeInBytes(cascara::Value(s));
  if (!n) return;
  auto back = cascara::ParseSizeInBytes(cascara::Value(std::to_string(*n)));
  KELVANE_FUZZ_CHECK(back && *back == *n, "size %llu does not read back", static_cast<unsigned long long>(*n));
}

// Nothing here returns early: a text refused as an integer still reaches the float parser and the
// conversions below.
void Numbers(std::string_view s) {
  (void)cascara::ParseBool(s);
  if (auto i = cascara::ParseInt(s)) {
    auto back = cascara::ParseInt(std::to_string(*i));
    KELVANE_FUZZ_CHECK(back && *back == *i, "integer %lld does not read back", static_cast<long long>(*i));
  }
  if (auto u = cascara::ParseUint(s)) {
    auto back = cascara::ParseUint(std::to_string(*u));
    KELVANE_FUZZ_CHECK(back && *back == *u, "integer %llu does not read back", static_cast<unsigned long long>(*u));
  }
  (void)cascara::ParseFloat(s);
  // The conversions start from a Value holding the text. Their results are dropped, so they only
  // have to return.
  const cascara::Value v(s);
  (void)cascara::ToDurationE(v);
  (void)cascara::ToTimeE(v);
  (void)cascara::ToStringSliceE(v);
  (void)cascara::ToStringMapE(v);
}

// Requires only that the written form parses again; the parts of the two URLs are not compared.
void URL(std::string_view s) {
  auto u = util::ParseURL(s);
  if (!u) return;
  const std::string text = u->String();
  auto back = util::ParseURL(text);
  KELVANE_FUZZ_CHECK(back.has_value(), "URL %s written as %s does not read back", std::string(s).c_str(), text.c_str());
  (void)u->Hostname();
  (void)u->Port();
}

// Tests each alphabet, padded and raw, in both directions. For the single byte "A", the padded
// encoders write "QQ==" and the raw ones "QQ".
void Base64(std::string_view s) {
  for (const util::Base64Encoding* enc : {&util::Base64StdEncoding(), &util::Base64URLEncoding(),
                                          &util::Base64RawStdEncoding(), &util::Base64RawURLEncoding()}) {
    auto bytes = enc->Decode(s);
    if (bytes) {
      auto again = enc->Decode(enc->Encode(*bytes));
      KELVANE_FUZZ_CHECK(again && *again == *bytes, "base64 does not read back");
    }
    // Any bytes can be encoded, so this check runs even when s is not valid base64, and for an
    // empty s.
    auto round = enc->Decode(enc->Encode(s));
    KELVANE_FUZZ_CHECK(round && *round == s, "base64 of the raw bytes does not read back");
  }
}

}  // namespace

// The first byte modulo 6 picks the parser: the character '0' is 48 and picks Duration, '5' is 53
// and picks Base64. The text after it is at most 4095 bytes and may be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Duration(s);
      break;
    case 1:
      RFC3339(s);
      break;
    case 2:
      Size(s);
      break;
    case 3:
      Numbers(s);
      break;
    case 4:
      URL(s);
      break;
    case 5:
      Base64(s);
      break;
  }
  return 0;
}
