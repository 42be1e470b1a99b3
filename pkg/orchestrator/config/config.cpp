/*
 * Turns the agent configuration into one orchestrator record and, on a cluster-check runner with
 * the explorer on, into a forwarder for that record's endpoints. NewDefaultOrchestratorConfig
 * supplies the first endpoint and the scrubber, and Load then changes them in place, so the
 * default record has to come first. Load settles the main URL before the additional ones because
 * those may be relative to it. OrchestratorResolvers runs both steps and groups the keys by
 * domain, and NewOrchestratorForwarder wraps the resulting map. Load's errors are returned as
 * values up to OrchestratorResolvers, which logs them and goes on.
 */
#include "pkg/orchestrator/config/config.h"

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/endpoints.h"
#include "pkg/config/resolver/resolver.h"
#include "pkg/process/config/endpoints.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/log/log.h"

namespace kelvane::orchestrator::config {
namespace {

namespace cfgpkg = ::kelvane::config;

// Text made up of these six blanks alone, or no text, gives an empty string; blanks inside the
// text stay.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: " k1" has b = 1 and e = 2, which gives two
  // characters.
  return std::string(s.substr(b, e - b + 1));
}

std::string DefaultIntakeURL() { return std::string(kOrchestratorURLPrefix) + std::string(cfgpkg::kDefaultSite); }

// The parent folder of a path ("/a/b" gives "/a/").
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that a relative name can be appended directly; a path without one counts
  // as lying in the root.
  return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<OrchestratorConfig> NewDefaultOrchestratorConfig() {
  auto c = std::make_unique<OrchestratorConfig>();
  auto url = util::ParseURL(DefaultIntakeURL());
  if (!url) std::abort();  // the built-in constant always parses
  // Load writes to element 0 without adding it, so this entry must be there first.
  c->OrchestratorEndpoints.push_back({"", *url});
  c->Scrubber = std::make_shared<redact::DataScrubber>(redact::NewDefaultDataScrubber());
  return c;
}

std::expected<util::URL, util::Error> extractOrchestratorZRUrl(const cfgpkg::Config& cfg) {
  constexpr std::string_view key = "orchestrator_explorer.orchestrator_zr_url";
  constexpr std::string_view legacy = "process_config.orchestrator_zr_url";
  const std::string text =
      cfgpkg::GetMainEndpointWithConfigBackwardCompatible(cfg, kOrchestratorURLPrefix, key, legacy);
  auto url = util::ParseURL(text);
  if (!url) return std::unexpected(util::Errorf("error parsing orchestrator_zr_url: %s", url.error()));
  return url;
}

std::expected<util::URL, util::Error> ResolveReference(const util::URL& base, std::string_view ref) {
  auto r = util::ParseURL(ref);
  if (!r) return r;
  if (!r->scheme.empty()) return r;
  util::URL out = *r;
  out.scheme = base.scheme;
  // A reference such as "//host/x" names its own host and takes the scheme alone from the base.
  if (!r->host.empty() || r->hasUserinfo) return out;
  out.host = base.host;
  out.userinfo = base.userinfo;
  out.hasUserinfo = base.hasUserinfo;
  if (r->path.empty()) {
    out.path = base.path;
    // The base's query goes with the base's path, so it is inherited only when the reference has
    // neither a path nor a query of its own; forceQuery blocks it too.
    if (r->rawQuery.empty() && !r->forceQuery) out.rawQuery = base.rawQuery;
  } else if (r->path[0] != '/') {
    // Base path "/a/b" with reference "c" gives "/a/c", and an empty base path gives "/c".
    out.path = Dir(base.path.empty() ? "/" : base.path) + r->path;
  }
  return out;
}

util::Error extractEndpoints(const cfgpkg::Config& cfg, const util::URL& main, std::string_view key,
                             std::vector<Endpoint>* out) {
  // Each key becomes an endpoint of its own, so a URL with two keys gives two entries. A URL with
  // no keys adds none, yet it must still parse.
  for (const auto& [text, keys] : cfg.GetStringMapStringSlice(key)) {
    auto url = ResolveReference(main, text);
    // Endpoints appended before the bad URL stay in the list.
    if (!url) return util::Errorf("invalid additional endpoint url '%s': %s", text, url.error());
    for (const auto& k : keys) out->push_back({Trim(k), *url});
  }
  return {};
}

util::Error extractOrchestratorAdditionalEndpoints(const cfgpkg::Config& cfg, const util::URL& main,
                                                   std::vector<Endpoint>* out) {
  const char* key = "orchestrator_explorer.orchestrator_additional_endpoints";
  const char* legacy = "process_config.orchestrator_additional_endpoints";
  // The two settings are not merged: the legacy one is read only when the explorer's is not set.
  if (cfg.IsSet(key)) return extractEndpoints(cfg, main, key, out);
  if (cfg.IsSet(legacy)) return extractEndpoints(cfg, main, legacy, out);
  return {};
}

util::Error OrchestratorConfig::Load(const cfgpkg::Config& cfg) {
  auto main = extractOrchestratorZRUrl(cfg);
  if (!main) return main.error();
  OrchestratorEndpoints.at(0).Endpoint = *main;
  if (cfg.IsSet("api_key")) OrchestratorEndpoints[0].APIKey = Trim(cfg.GetString("api_key"));
  // The main URL and key are already stored here, so an error leaves them in the record for the
  // forwarder.
  if (util::Error err = extractOrchestratorAdditionalEndpoints(cfg, *main, &OrchestratorEndpoints)) return err;
  if (cfg.IsSet("orchestrator_explorer.custom_sensitive_words")) {
    Scrubber->AddCustomSensitiveWords(cfg.GetStringSlice("orchestrator_explorer.custom_sensitive_words"));
  }
  if (cfg.IsSet("orchestrator_explorer.max_per_message")) {
    // Values from 1 to 100 replace the limit; 0, -5 or 101 log a warning and leave what the record
    // holds, 100 in a default one.
    const int64_t n = cfg.GetInt("orchestrator_explorer.max_per_message");
    if (n <= 0) {
      log::Warn("Invalid item count per message (<= 0), ignoring...");
    } else if (n > kMaxMessageBatch) {
      log::Warn("Overriding the configured item count per message limit because it exceeds maximum");
    } else {
      MaxPerMessage = n;
    }
  }
  if (cfg.IsSet("process_config.pod_queue_bytes")) {
    if (const int64_t n = cfg.GetInt("process_config.pod_queue_bytes"); n > 0) PodQueueBytes = n;
  }
  if (cfg.GetBool("orchestrator_explorer.enabled")) {
    OrchestrationCollectionEnabled = true;
    // A failed host name lookup does not end the load: the cluster name is then looked up with an
    // empty host.
    std::string host = hostname::GetHostname(util::Background()).value_or("");
    if (std::string name = clustername::GetClusterName(util::Background(), host); !name.empty()) {
      KubeClusterName = std::move(name);
    }
  }
  IsScrubbingEnabled = cfg.GetBool("orchestrator_explorer.container_scrubbing.enabled");
  ExtraTags = cfg.GetStringSlice("orchestrator_explorer.extra_tags");
  return {};
}

std::expected<forwarder::ResolverMap, util::Error> OrchestratorResolvers(cfgpkg::Config& cfg) {
  if (!cfg.GetBool("orchestrator_explorer.enabled")) return forwarder::ResolverMap{};
  if (!cfgpkg::IsCLCRunner(cfg)) return forwarder::ResolverMap{};
  auto record = NewDefaultOrchestratorConfig();
  // The forwarder is built from the endpoints the record holds even when
  // the settings do not all load (the main one on the default intake when
  // its URL does not parse).
  if (util::Error err = record->Load(cfg)) log::Errorf("Error loading the orchestrator config: %s", err);
  // The process package has its own endpoint type, so key and URL are copied over before
  // KeysPerDomains can group them.
  std::vector<::kelvane::process::config::Endpoint> endpoints;
  for (const auto& e : record->OrchestratorEndpoints) endpoints.push_back({e.APIKey, e.Endpoint});
  std::map<std::string, std::vector<std::string>, std::less<>> keys;
  for (auto& [domain, k] : ::kelvane::process::config::KeysPerDomains(endpoints)) keys.emplace(domain, k);
  return resolver::NewSingleDomainResolvers(keys);
}

std::unique_ptr<forwarder::DefaultForwarder> NewOrchestratorForwarder(cfgpkg::Config& cfg) {
  auto resolvers = OrchestratorResolvers(cfg);
  // An error and an empty map both end as null, so a caller cannot tell them apart.
  if (!resolvers || resolvers->empty()) return nullptr;
  forwarder::Options opts = forwarder::NewOptionsWithResolvers(std::move(*resolvers));
  opts.DisableAPIKeyChecking = true;
  return forwarder::NewDefaultForwarder(opts);
}

}  // namespace kelvane::orchestrator::config
