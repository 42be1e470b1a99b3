// Tag providers: what the tailers attach to every message they create. A
// local provider gives fixed tags; an entity provider asks the tagger for a
// container's tags. Both add the host's tags during the expected-tags
// period after the agent's start (`logs_config.expected_tags_duration`).
//
//   auto p = tag::NewLocalProvider(cfg, {"env:prod"});
//   std::vector<std::string> tags = p->GetTags();
//   auto c = tag::NewProvider(cfg, "container_id://abc");
//
// Times come from a util::Clock, so tests drive the period and the tagger
// warm-up (`logs_config.tagger_warmup_duration`) by hand.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::tag {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::vector<std::string> GetTags() = 0;
};

// Where the providers get the host's tags and a container's tags.
struct Sources {
  // The host's own tags, computed afresh. Default: the configured `tags`.
  std::function<std::vector<std::string>()> hostTags;
  // The tags of a tagger entity at high cardinality. Default: an error,
  // as long as the agent has no tagger.
  std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view entity)> tagger;
  // The agent's start. Default: the process start time.
  util::Time startTime{};
};

// The default sources of the running agent.
Sources DefaultSources(const ::kelvane::config::Config& cfg);
// The agent's tagger and host tags, installed by the agent at start (an
// empty function restores the built-in default).
void SetDefaultTagger(std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view)> tagger);
void SetDefaultHostTags(std::function<std::vector<std::string>()> hostTags);

std::unique_ptr<Provider> NewLocalProvider(const ::kelvane::config::Config& cfg, std::vector<std::string> tags);
std::unique_ptr<Provider> NewProvider(const ::kelvane::config::Config& cfg, std::string entityID);

std::unique_ptr<Provider> NewLocalProviderWithClock(const ::kelvane::config::Config& cfg, std::vector<std::string> tags,
                                                    util::Clock& clock, const Sources& sources);
std::unique_ptr<Provider> NewProviderWithClock(const ::kelvane::config::Config& cfg, std::string entityID,
                                               util::Clock& clock, const Sources& sources);

}  // namespace kelvane::logs::tag
