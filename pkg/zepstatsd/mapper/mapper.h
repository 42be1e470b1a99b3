// The metric name mapper: mapping profiles rename statsd metrics and turn
// parts of their names into tags.
//
//   MappingProfile p{"airflow", "air.", {{"air.job.*.*", "", "air.job", {{"a", "$1"}, {"b", "$2"}}}}};
//   auto m = NewMetricMapper({p}, 1000);
//   if (auto r = (*m)->Map("air.job.x.y")) ... r->Name == "air.job", r->Tags {"a:x", "b:y"}
//
// The profile is picked by prefix before the cache is consulted; results
// (also "no mapping matched") are cached per name in a bounded LRU cache.
// Map is safe to call from several workers at once.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd::mapper {

// One mapping as configured.
struct MappingConfig {
  std::string Match;
  // "wildcard" (also when empty) or "regex".
  std::string MatchType;
  // The new name, a template over the match's groups.
  std::string Name;
  // Tag key to value template.
  std::map<std::string, std::string> Tags;
};

// One profile as configured.
struct MappingProfileConfig {
  std::string Name;
  std::string Prefix;
  std::vector<MappingConfig> Mappings;
};

struct MapResult {
  std::string Name;
  std::vector<std::string> Tags;
  bool matched = false;
};

class MetricMapper {
 public:
  ~MetricMapper();
  MetricMapper(const MetricMapper&) = delete;
  MetricMapper& operator=(const MetricMapper&) = delete;

  // The result for `name` when a mapping applies, else nullptr. The
  // result is shared with the cache and never changes.
  std::shared_ptr<const MapResult> Map(std::string_view name) const;

  // For NewMetricMapper only.
  struct State;
  explicit MetricMapper(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Builds a mapper, or returns the first error found in the profiles or a
// cache size below 1.
[[nodiscard]] std::expected<std::unique_ptr<MetricMapper>, util::Error> NewMetricMapper(
    const std::vector<MappingProfileConfig>& profiles, int cacheSize);

// Reads zepstatsd_mapper_profiles from the configuration (YAML list, or a
// JSON text of the same shape).
[[nodiscard]] std::expected<std::vector<MappingProfileConfig>, util::Error> GetMappingProfiles(config::Config& cfg);

// Expands a name or tag template against the groups of a match: "$1",
// "${1}", "$name", "${name}"; "$$" is one dollar sign. Exposed for tests.
std::string ExpandTemplate(std::string_view tmpl, std::span<const std::string_view> groups,
                           const std::map<std::string, int>& named);

}  // namespace kelvane::zepstatsd::mapper
