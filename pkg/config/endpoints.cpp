#include "pkg/config/endpoints.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"
#include "pkg/version/version.h"

namespace kelvane::config {

namespace {

std::string TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The explicit URL of `key` when it is set and not empty.
std::optional<std::string> ExplicitURL(const Config& cfg, std::string_view key) {
  if (!cfg.IsSet(key)) return std::nullopt;
  std::string value = cfg.GetString(key);
  if (value.empty()) return std::nullopt;
  if (cfg.IsSet("site")) {
    log::Infof("'site' and '%s' are both set in config: setting main endpoint to '%s': \"%s\"", key, key, value);
  }
  return value;
}

std::string FromSite(const Config& cfg, std::string_view prefix) {
  std::string site = cfg.GetString("site");
  if (!site.empty()) return std::string(prefix) + TrimSpace(site);
  return std::string(prefix) + std::string(kDefaultSite);
}

// Hosts of the built-in intake: first label, optional region label, one
// of the two intake domain forms, "com" or "eu".
const RE2& DefaultIntakeHost() {
  static const RE2 re(R"(^app(\.(us|eu)\d)?\.(kelvane|kelvanehq)\.(com|eu)$)");
  return re;
}

}  // namespace

std::string GetMainEndpointWithConfig(const Config& cfg, std::string_view prefix, std::string_view url_key) {
  if (auto v = ExplicitURL(cfg, url_key)) return *v;
  return FromSite(cfg, prefix);
}

std::string GetMainEndpointWithConfigBackwardCompatible(const Config& cfg, std::string_view prefix,
                                                        std::string_view url_key, std::string_view legacy_key) {
  if (auto v = ExplicitURL(cfg, url_key)) return *v;
  if (auto v = ExplicitURL(cfg, legacy_key)) return *v;
  return FromSite(cfg, prefix);
}

std::string GetMainEndpoint(std::string_view prefix, std::string_view url_key) {
  return GetMainEndpointWithConfig(Global(), prefix, url_key);
}

std::string getMainInfraEndpointWithConfig(const Config& cfg) {
  return GetMainEndpointWithConfig(cfg, kInfraURLPrefix, "kel_url");
}

std::string GetMainInfraEndpoint() { return getMainInfraEndpointWithConfig(Global()); }

std::expected<EndpointMap, util::Error> getMultipleEndpointsWithConfig(const Config& cfg) {
  std::string main = getMainInfraEndpointWithConfig(cfg);
  if (auto u = util::ParseURL(main); !u) {
    return std::unexpected(util::Errorf("could not parse main endpoint: %s", u.error()));
  }
  EndpointMap raw;
  raw[main].push_back(cfg.GetString("api_key"));

  for (const auto& [url, keys] : cfg.GetStringMapStringSlice("additional_endpoints")) {
    if (auto u = util::ParseURL(url); !u) {
      return std::unexpected(util::Errorf("could not parse url from 'additional_endpoints' %s: %s", url, u.error()));
    }
    auto& list = raw[url];
    list.insert(list.end(), keys.begin(), keys.end());
  }

  EndpointMap out;
  for (auto& [url, keys] : raw) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const auto& key : keys) {
      std::string k = TrimSpace(key);
      if (k.empty() || !seen.insert(k).second) continue;
      kept.push_back(std::move(k));
    }
    if (kept.empty()) {
      log::Infof("No API key provided for domain \"%s\", removing domain from endpoints", url);
      continue;
    }
    out.emplace(url, std::move(kept));
  }
  return out;
}

std::expected<EndpointMap, util::Error> GetMultipleEndpoints() { return getMultipleEndpointsWithConfig(Global()); }

std::string getDomainPrefix(std::string_view app) {
  int64_t major = 0, minor = 0, patch = 0;
  if (auto v = version::Agent()) {
    major = v->Major;
    minor = v->Minor;
    patch = v->Patch;
  }
  return util::Sprintf("%d-%d-%d-%s.agent", major, minor, patch, app);
}

std::expected<std::string, util::Error> AddAgentVersionToDomain(std::string_view url, std::string_view app) {
  auto u = util::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  if (!RE2::FullMatch(u->host, DefaultIntakeHost())) return std::string(url);
  std::string first = u->host.substr(0, u->host.find('.'));
  if (auto pos = u->host.find(first); pos != std::string::npos) {
    u->host.replace(pos, first.size(), getDomainPrefix(app));
  }
  return u->String();
}

}  // namespace kelvane::config
