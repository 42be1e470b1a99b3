/*
 * Rewrites a span's "http.url" in place, emptying the query string and hiding path segments that
 * hold digits, as the options ask. The path is decoded, cut at its slashes, marked and escaped
 * again; a last pass over the finished URL turns each mark into "?". Text that doesn't parse as a
 * URL becomes "?" as a whole.
 */
#include <vector>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/util/url.h"

namespace kelvane::obfuscate {
namespace {

// Stands for a hidden segment until the URL is written out. Its bytes pass EscapePath unchanged,
// whereas a "?" put into the path would come out as "%3F".
constexpr std::string_view kRedacted = "/REDACTED/";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw path with its "%XX" escapes decoded (the parser has checked them).
std::string UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // Needs two hexadecimal digits after the "%"; otherwise the "%" is copied as it is. "%2F"
    // gives 2 * 16 + 15 = 47, a slash.
    if (raw[i] == '%' && i + 2 < raw.size() + 0 && HexVal(raw[i + 1]) >= 0 && HexVal(raw[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(raw[i + 1]) * 16 + HexVal(raw[i + 2]));
      i += 2;
      continue;
    }
    out += raw[i];
  }
  return out;
}

// The path written with the usual escaping of a URL path.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '_' || b == '.' || b == '~' || b == '$' || b == '&' || b == '+' || b == ',' || b == '/' ||
                       b == ':' || b == ';' || b == '=' || b == '@';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool HasDigit(std::string_view s) {
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') return true;
  }
  return false;
}

}  // namespace

void Obfuscator::ObfuscateHTTP(Span& span) const {
  if (!span.Meta) return;
  if (!opts_.HTTP.RemoveQueryString && !opts_.HTTP.RemovePathDigits) return;
  auto it = span.Meta->find("http.url");
  if (it == span.Meta->end()) return;
  auto u = util::ParseURL(it->second);
  if (!u) {
    it->second = "?";
    return;
  }
  if (opts_.HTTP.RemoveQueryString && !u->rawQuery.empty()) {
    // Records that a query was there, now that its text goes.
    u->forceQuery = true;
    u->rawQuery.clear();
  }
  if (opts_.HTTP.RemovePathDigits) {
    // Decoding first keeps the digits of an escape out of the test: "a%20b" becomes "a b" and
    // stays, while "%31" becomes "1" and is hidden.
    const std::string path = UnescapePath(u->path);
    std::vector<std::string_view> segs;
    bool changed = false;
    std::string_view rest = path;
    for (;;) {
      const size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (HasDigit(seg)) {
        seg = kRedacted;
        changed = true;
      }
      segs.push_back(seg);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // With no segment hidden, the path keeps its bytes as they came, not a decoded and escaped
    // copy.
    if (changed) {
      std::string joined;
      for (size_t i = 0; i < segs.size(); i++) {
        if (i > 0) joined += '/';
        joined += segs[i];
      }
      u->path = EscapePath(joined);
    }
  }
  std::string text = u->String();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // "/users/123/x" was joined to "/users//REDACTED//x" and leaves here as "/users/?/x". Near the
    // end compare sees a shorter piece, which can't match.
    if (text.compare(i, kRedacted.size(), kRedacted) == 0) {
      out += '?';
      i += kRedacted.size();
    } else {
      out += text[i++];
    }
  }
  it->second = std::move(out);
}

}  // namespace kelvane::obfuscate
