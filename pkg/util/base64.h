// Base64 in the four usual forms: standard and URL-safe alphabets, each
// with "=" padding or without it.
//
//   std::string s = util::Base64StdEncoding().Encode("hi");      // "aGk="
//   auto bytes = util::Base64RawURLEncoding().Decode("aGk");      // "hi"
//   if (!bytes) log(bytes.error().message());  // "illegal base64 data at input byte 3"
//
// Decoding skips '\r' and '\n' anywhere in the input; any other character
// outside the alphabet, a missing or misplaced '=' (padded forms), any '='
// (unpadded forms) or a lone trailing character is refused with the
// offset of the first offending byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util {

class Base64Encoding {
 public:
  // `alphabet` holds the 64 symbols in order; `pad` is '=' or 0 for none.
  constexpr Base64Encoding(const char* alphabet, char pad) : alphabet_(alphabet), pad_(pad) {}

  std::string Encode(std::string_view src) const;
  std::string Encode(std::span<const uint8_t> src) const {
    return Encode(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
  }
  [[nodiscard]] std::expected<std::string, Error> Decode(std::string_view src) const;

  // Length of the encoding of n bytes.
  size_t EncodedLen(size_t n) const;
  // Largest number of bytes that n encoded characters can decode to.
  size_t DecodedLen(size_t n) const;

  bool padded() const { return pad_ != 0; }

 private:
  const char* alphabet_;
  char pad_;
};

// A-Z a-z 0-9 + / with padding.
const Base64Encoding& Base64StdEncoding();
// A-Z a-z 0-9 - _ with padding.
const Base64Encoding& Base64URLEncoding();
// The standard alphabet without padding.
const Base64Encoding& Base64RawStdEncoding();
// The URL-safe alphabet without padding.
const Base64Encoding& Base64RawURLEncoding();

}  // namespace kelvane::util
