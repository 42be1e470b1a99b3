// The orchestrator explorer's settings and its forwarder.
//
//   auto cfg = orchestrator::config::NewDefaultOrchestratorConfig();
//   if (auto err = cfg->Load(config::Global())) ...;           // intake, keys, limits, words
//   auto fwd = orchestrator::config::NewOrchestratorForwarder(config::Global());  // or null
//
// The record is filled once and then only read; list processing shares it
// between the messages of a run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/forwarder/default_forwarder.h"
#include "pkg/orchestrator/redact/redact.h"
#include "pkg/util/error.h"
#include "pkg/util/url.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::orchestrator::config {

// The first host label of the orchestrator intake and its scheme.
inline constexpr std::string_view kOrchestratorURLPrefix = "https://orchestrator.";
// The largest (and default) number of resources in one payload message.
inline constexpr int64_t kMaxMessageBatch = 100;
inline constexpr int64_t kDefaultPodQueueBytes = 15000000;

struct Endpoint {
  std::string APIKey;
  util::URL Endpoint;
};

struct OrchestratorConfig {
  bool OrchestrationCollectionEnabled = false;
  std::string KubeClusterName;
  bool IsScrubbingEnabled = false;
  std::shared_ptr<redact::DataScrubber> Scrubber;
  std::vector<Endpoint> OrchestratorEndpoints;  // the main endpoint first
  int64_t MaxPerMessage = kMaxMessageBatch;
  int64_t PodQueueBytes = kDefaultPodQueueBytes;
  std::vector<std::string> ExtraTags;

  // Reads the agent configuration into the record, stopping at the first
  // error (the later fields keep their defaults).
  util::Error Load(const ::kelvane::config::Config& cfg);
};

// One endpoint on the default intake with an empty key, a default
// scrubber, 100 per message, 15,000,000 pod-queue bytes.
std::unique_ptr<OrchestratorConfig> NewDefaultOrchestratorConfig();

// The main intake URL; "error parsing orchestrator_zr_url: %s".
std::expected<util::URL, util::Error> extractOrchestratorZRUrl(const ::kelvane::config::Config& cfg);
// Appends the additional endpoints; "invalid additional endpoint url '%s': %s".
util::Error extractOrchestratorAdditionalEndpoints(const ::kelvane::config::Config& cfg, const util::URL& main,
                                                   std::vector<Endpoint>* out);
util::Error extractEndpoints(const ::kelvane::config::Config& cfg, const util::URL& main, std::string_view key,
                             std::vector<Endpoint>* out);
// `ref` resolved against `base`: an absolute URL as written, a relative
// one with the parts it lacks taken from `base`.
std::expected<util::URL, util::Error> ResolveReference(const util::URL& base, std::string_view ref);

// A stopped forwarder for the orchestrator intake, or null when the
// explorer is off or the agent is no cluster-check runner. Settings that do
// not load are logged ("Error loading the orchestrator config: %s") and the
// forwarder is built from the endpoints read until then.
std::unique_ptr<forwarder::DefaultForwarder> NewOrchestratorForwarder(::kelvane::config::Config& cfg);
// The resolver map it is built with (exposed for the tests).
std::expected<forwarder::ResolverMap, util::Error> OrchestratorResolvers(::kelvane::config::Config& cfg);

}  // namespace kelvane::orchestrator::config
