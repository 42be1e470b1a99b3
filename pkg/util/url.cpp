#include "pkg/util/url.h"

#include <cctype>

#include "pkg/util/strfmt.h"

namespace kelvane::util {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first bad "%" escape of `s`, or empty when every escape is whole.
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return {};
}

Error ParseErr(std::string_view raw, std::string_view reason) {
  return Errorf("parse %q: %s", raw, reason);
}

// A port part that is empty or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scheme of `raw` and the rest; an empty scheme when there is none.
std::expected<std::pair<std::string, std::string_view>, std::string> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(std::string("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    // Any other character: no scheme.
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

}  // namespace

std::expected<URL, Error> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(ParseErr(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    u.hasFragment = true;
    rest = rest.substr(0, h);
    if (auto bad = BadEscape(u.fragment); !bad.empty()) {
      return std::unexpected(ParseErr(raw, Sprintf("invalid URL escape %q", bad)));
    }
  }
  if (rest == "*") {
    u.path.assign(1, '*');
    return u;
  }
  auto split = SplitScheme(rest);
  if (!split) return std::unexpected(ParseErr(raw, split.error()));
  u.scheme = std::move(split->first);
  rest = split->second;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return std::unexpected(ParseErr(raw, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);

    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.hasUserinfo = true;
      host = authority.substr(at + 1);
      if (auto bad = BadEscape(u.userinfo); !bad.empty()) {
        return std::unexpected(ParseErr(raw, Sprintf("invalid URL escape %q", bad)));
      }
    }
    if (host.starts_with('[')) {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return std::unexpected(ParseErr(raw, "missing ']' in host"));
      auto port = host.substr(close + 1);
      if (!ValidOptionalPort(port)) {
        return std::unexpected(ParseErr(raw, Sprintf("invalid port %q after host", port)));
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      auto port = host.substr(colon);
      if (!ValidOptionalPort(port)) {
        return std::unexpected(ParseErr(raw, Sprintf("invalid port %q after host", port)));
      }
    }
    if (auto bad = BadEscape(host); !bad.empty()) {
      return std::unexpected(ParseErr(raw, Sprintf("invalid URL escape %q", bad)));
    }
    u.host = std::string(host);
  }
  if (auto bad = BadEscape(rest); !bad.empty()) {
    return std::unexpected(ParseErr(raw, Sprintf("invalid URL escape %q", bad)));
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    return h.starts_with(':') ? std::string(h.substr(1)) : std::string();
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
      if (hasUserinfo) out += userinfo + "@";
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

}  // namespace kelvane::util
