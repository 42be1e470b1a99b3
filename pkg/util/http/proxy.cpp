// The per-request proxy decision: exact matching of the no_proxy list (the
// default) with the non-exact decision computed beside it for the
// deprecation warnings, or non-exact matching alone.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/util/http/http.h"
#include "pkg/util/http/proxy_internal.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::http {

// Also the key of the deprecation warnings, so requests to different paths of one host share one
// entry.
std::string logSafeURLString(const util::URL& u) { return u.scheme + "://" + u.host; }

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Still a view into the caller's text, valid only as long as that text; an all-blank input gives
  // an empty view.
  return s;
}

// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  bool operator==(const IP&) const = default;
};

// Tries IPv4, then IPv6. Anything else, such as a host name, gives none, which is how the caller
// tells names from addresses.
std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip.b.begin());
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kLoop;
}

struct CIDR {
  IP net;
  int bits = 0;  // over the 16-byte form

  bool Contains(const IP& ip) const {
    // Without this, "::/0", which compares no bits, would take in IPv4 addresses too.
    if (ip.v4 != net.v4) return false;
    for (int i = 0; i < bits; i++) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((ip.b[byte] >> bit) & 1) != ((net.b[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view n = s.substr(slash + 1);
  int bits = -1;
  // At most three digits and nothing else, so signs and blanks are refused and from_chars cannot
  // overflow.
  if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::from_chars(n.data(), n.data() + n.size(), bits);
  int max = ip->v4 ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  // An IPv4 prefix is moved past the 96 fixed leading bits of the 16-byte form: /8 becomes 104 and
  // /0 becomes 96, which still covers every IPv4 address.
  return CIDR{*ip, ip->v4 ? bits + 96 : bits};
}

}  // namespace

namespace detail {

// Splits "host:port" and "[v6]:port". Errors for a missing port, too many
// colons and stray brackets; the port may be empty.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The last colon starts the port. "[::1]:80" gives "::1" and "80"; a bare "::1" is refused for
  // its extra colons. `host` and `port` are written only on success.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hostport.size()) return false;  // no port
    if (end + 1 != i) return false;                // "]" not followed by the last ":"
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  }
  std::string_view p = hostport.substr(i + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Brackets keep the colons of an IPv6 host apart from the port, so that SplitHostPort can undo
  // the join.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// True means the proxy is used, false a direct connection. Loopback hosts are settled before the
// list is looked at; then all entries are sorted into networks, addresses and domains, and one
// match in any group is enough to go direct.
bool UseProxyNonExact(const std::vector<std::string>& no_proxy, const util::URL& req) {
  std::string port = req.Port();
  // Entries may name a port, so the request needs a definite one even when its URL gives none.
  if (port.empty()) port = req.scheme == "https" ? "443" : "80";
  // Non-ASCII names stay as written: entries are compared in the same form.
  std::string addr = JoinHostPort(req.Hostname(), port);
  if (addr.empty()) return true;
  std::string host, rport;
  if (!SplitHostPort(addr, host, rport)) return false;
  if (host == "localhost") return false;
  auto rip = ParseIP(host);
  if (rip && IsLoopback(*rip)) return false;
  std::string rhost = Lower(TrimSpace(host));

  // The list is joined with "," and split again, so one item may carry
  // several entries.
  std::string joined;
  // {"a.com,b.com", "c.com"} yields three entries.
  for (size_t i = 0; i < no_proxy.size(); i++) {
    if (i) joined += ',';
    joined += no_proxy[i];
  }
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // always with a leading dot
    std::string port;
    // True for "example.com", which covers the host itself and its subdomains; false for
    // ".example.com" and "*.example.com", which cover subdomains only.
    bool matchHost;
  };
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;
  std::string_view rest = joined;
  // The last entry has no comma after it, so the loop ends after handling an entry and not before.
  // An empty list gives one blank entry, which is passed over.
  while (true) {
    size_t comma = rest.find(',');
    std::string entry = Lower(TrimSpace(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") return false;
      // Tried first, because text with a slash would otherwise end up among the domains.
      if (auto c = ParseCIDR(entry)) {
        cidrs.push_back(*c);
      } else {
        std::string phost, pport;
        bool split = SplitHostPort(entry, phost, pport);
        bool skip = false;
        if (split) {
          // An entry such as ":8080" names no host and is ignored.
          if (phost.empty()) skip = true;
        } else {
          // No usable port was split off: the whole entry is the host, and the empty port matches
          // every request port. A bare IPv6 address such as "fe80::1" takes this way too.
          phost = entry;
        }
        if (!skip) {
          if (auto pip = ParseIP(phost)) {
            ips.push_back({*pip, pport});
          } else if (!phost.empty()) {
            // Drops just the star: "*.example.com" becomes ".example.com" and so keeps
            // `match_host` false.
            if (phost.starts_with("*.")) phost.erase(0, 1);
            bool match_host = false;
            if (phost[0] != '.') {
              match_host = true;
              phost = "." + phost;
            }
            domains.push_back({phost, pport, match_host});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Networks and addresses apply only when the URL itself holds an IP address; names are not
  // resolved here.
  if (rip) {
    for (const auto& c : cidrs)
      if (c.Contains(*rip)) return false;
    for (const auto& m : ips)
      if (m.ip == *rip && (m.port.empty() || m.port == rport)) return false;
  }
  for (const auto& m : domains) {
    // The leading dot keeps matches on label borders: "api.example.com" ends with ".example.com",
    // "myexample.com" does not. The second test compares without the dot, for the bare domain.
    bool hit = rhost.ends_with(m.host) || (m.matchHost && rhost == std::string_view(m.host).substr(1));
    if (hit && (m.port.empty() || m.port == rport)) return false;
  }
  return true;
}

std::optional<util::URL> NonExactProxy(const config::Proxy& p, const util::URL& req) {
  const std::string* text = nullptr;
  if (req.scheme == "https") {
    text = &p.HTTPS;
  } else if (req.scheme == "http") {
    text = &p.HTTP;
  }
  // Schemes other than http and https, and schemes with no proxy set, connect directly.
  if (text == nullptr || text->empty()) return std::nullopt;

  auto parsed = util::ParseURL(*text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    if (auto again = util::ParseURL("http://" + *text)) {
      parsed = std::move(again);
    }
  }
  if (!parsed) return std::nullopt;  // ignored: direct connection
  if (!UseProxyNonExact(p.NoProxy, req)) return std::nullopt;
  return *parsed;
}

std::expected<std::optional<util::URL>, util::Error> ExactProxy(const config::Proxy& p, const util::URL& req) {
  for (const auto& entry : p.NoProxy) {
    // Whole strings are compared: no lower-casing, subdomains, networks or "*" here, unlike the
    // non-exact rules.
    if (entry == req.host) {
      log::Debugf("URL match no_proxy list item '%s': not using any proxy", entry);
      return std::optional<util::URL>{};
    }
  }
  std::string text;
  if (req.scheme == "http") {
    text = p.HTTP;
  } else if (req.scheme == "https") {
    text = p.HTTPS;
  } else {
    log::Warnf("Proxy configuration do not support scheme '%s'", req.scheme);
  }
  // Covers both an unset proxy and the unsupported scheme warned about above.
  if (text.empty()) return std::optional<util::URL>{};

  auto parsed = util::ParseURL(text);
  if (!parsed) {
    auto err = util::Errorf("Could not parse the proxy URL for scheme %s from configuration: %s", req.scheme,
                            parsed.error());
    log::Error(err.message());
    // The request fails here instead of going out directly, whereas NonExactProxy ignores a
    // setting it cannot parse.
    return std::unexpected(err);
  }
  std::string mask;
  if (parsed->hasUserinfo) {
    // Shows in the log that credentials are set, and whether there is a password part, without
    // their text.
    mask = parsed->userinfo.find(':') != std::string::npos ? "*****:*****@" : "*****@";
  }
  log::Debugf("Using proxy %s://%s%s for URL '%s'", parsed->scheme, mask, parsed->host, logSafeURLString(req));
  return std::optional<util::URL>{*parsed};
}

namespace {

// Each deprecation warning is logged once per request origin for the life
// of the process.
struct WarnOnce {
  // Guards `sets`; proxy decisions may run on several threads at once.
  std::mutex mu;
  NoProxyWarnings sets;
};

WarnOnce& Registry() {
  // Never deleted, so it stays usable by requests still running while static objects are destroyed
  // at exit.
  static auto* r = new WarnOnce();
  return *r;
}

template <class... A>
void warnOnce(std::set<std::string> NoProxyWarnings::*set, const std::string& origin, log::TextAt format,
              const A&... a) {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  // The set is both the record and the filter: insert reports true only for an origin not yet in
  // it, so a repeated request logs nothing.
  if ((r.sets.*set).insert(origin).second) log::Warnf(format, a...);
}

}  // namespace

void ResetNoProxyWarningsForTest() {
  // Once cleared, an origin seen before is warned about again.
  std::lock_guard lock(Registry().mu);
  Registry().sets = {};
}

void CompareAndWarn(const std::expected<std::optional<util::URL>, util::Error>& exact,
                    const std::optional<util::URL>& nonexact, const util::URL& req) {
  // A failed exact decision counts as no proxy in this comparison; the caller still returns the
  // error itself.
  std::optional<util::URL> ex = exact ? *exact : std::nullopt;
  // Both go direct, so nothing would change for this request.
  if (!ex && !nonexact) return;
  std::string origin = logSafeURLString(req);
  if (ex && !nonexact) {
    warnOnce(&NoProxyWarnings::ignored, origin,
             "Deprecation warning: the HTTP request to %s uses proxy %s but will ignore the proxy when the Agent "
             "configuration option no_proxy_nonexact_match defaults to true in a future agent version. Please adapt "
             "the Agent\u2019s proxy configuration accordingly",
             origin, ex->String());
  } else if (!ex && nonexact) {
    warnOnce(&NoProxyWarnings::usedInFuture, origin,
             "Deprecation warning: the HTTP request to %s does not use a proxy but will use: %s when the Agent "
             "configuration option no_proxy_nonexact_match defaults to true in a future agent version.",
             origin, logSafeURLString(*nonexact));
  } else if (ex->String() != nonexact->String()) {
    // Both use a proxy but the full URLs differ; equal URLs fall through without a warning.
    warnOnce(&NoProxyWarnings::changed, origin,
             "Deprecation warning: the HTTP request to %s uses proxy %s but will change to %s when the Agent "
             "configuration option no_proxy_nonexact_match defaults to true",
             origin, ex->String(), logSafeURLString(*nonexact));
  }
}

}  // namespace detail

NoProxyWarnings GetNoProxyWarnings() {
  auto& r = detail::Registry();
  std::lock_guard lock(r.mu);
  return r.sets;
}

ProxyFunc GetProxyTransportFunc(std::shared_ptr<const config::Proxy> proxy, bool nonexact_match) {
  // The functions below dereference `proxy` unchecked; an empty one stands in for null and means
  // direct connections.
  if (!proxy) proxy = std::make_shared<const config::Proxy>();
  if (nonexact_match) {
    // The captured pointer shares ownership, so the settings live as long as the function. This
    // form returns no error and records no warnings.
    return [proxy](const util::URL& req) -> std::expected<std::optional<util::URL>, util::Error> {
      return detail::NonExactProxy(*proxy, req);
    };
  }
  return [proxy](const util::URL& req) -> std::expected<std::optional<util::URL>, util::Error> {
    auto exact = detail::ExactProxy(*proxy, req);
    // Only compared and recorded: the exact decision is what the request gets, even when the two
    // differ.
    detail::CompareAndWarn(exact, detail::NonExactProxy(*proxy, req), req);
    return exact;
  };
}

ProxyFunc GetProxyTransportFunc(std::shared_ptr<const config::Proxy> proxy, const config::Config& cfg) {
  return GetProxyTransportFunc(std::move(proxy), cfg.GetBool("no_proxy_nonexact_match"));
}

}  // namespace kelvane::http
