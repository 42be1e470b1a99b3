// URL texts split into their parts and written back, with the parse rules
// and error texts of the agent's other programs:
//
//   auto u = util::ParseURL("https://app.kelvane.com:443/api?x=1");
//   u->host      // "app.kelvane.com:443"
//   u->Hostname()// "app.kelvane.com"
//   u->String()  // the text again
//
// Parsing is lenient (a text without a scheme is a path) but refuses
// control characters, a missing scheme before ":", bad "%" escapes, a
// bracketed host without "]" and a non-numeric port. Errors read
// `parse "<text>": <reason>`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util {

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // the rest after "scheme:" when it has no "/"
  std::string userinfo;  // raw, without "@"
  bool hasUserinfo = false;
  std::string host;  // host and optional ":port", as written
  std::string path;  // raw (escapes kept)
  std::string rawQuery;
  bool forceQuery = false;   // a lone "?" at the end
  std::string fragment;      // raw, without "#"
  bool hasFragment = false;

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host, empty when none.
  std::string Port() const;
  // The URL written out again from its parts.
  std::string String() const;
};

[[nodiscard]] std::expected<URL, Error> ParseURL(std::string_view raw);

}  // namespace kelvane::util
