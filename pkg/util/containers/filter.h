// The container filter: which containers are watched for metrics, logs and
// by autodiscovery. Rules are texts "image:<re>", "name:<re>" and
// "kube_namespace:<re>" (RE2, unanchored search); an include match always
// wins over an exclude match.
//
//   auto f = containers::NewFilter({}, {"image:redis", "name:^tmp"});
//   if (f->IsExcluded("web", "myredis:latest", "")) { ... }     // true
//   auto shared = containers::GetSharedMetricFilter();           // built once, kept
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::config {
class Config;
}

namespace kelvane::containers {

inline constexpr std::string_view GlobalFilter = "GlobalFilter";
inline constexpr std::string_view MetricsFilter = "MetricsFilter";
inline constexpr std::string_view LogsFilter = "LogsFilter";

class Filter {
 public:
  Filter();
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;

  // Name, image and namespace of one container (pass "" without a namespace).
  // Compiles and allocates nothing.
  bool IsExcluded(std::string_view name, std::string_view image, std::string_view ns) const;

  bool Enabled = false;
  std::vector<std::unique_ptr<re2::RE2>> ImageIncludeList, NameIncludeList, NamespaceIncludeList;
  std::vector<std::unique_ptr<re2::RE2>> ImageExcludeList, NameExcludeList, NamespaceExcludeList;
  std::set<std::string> Errors;

  // Joins each list into one expression (one scan per list); NewFilter
  // calls it. A list that does not join is tested rule by rule.
  void Compile();

 private:
  // Image, name, namespace include; image, name, namespace exclude.
  std::unique_ptr<re2::RE2> joined_[6];
};

struct FilterResult {
  std::shared_ptr<const Filter> filter;  // never null
  util::Error err;
};

// A bad expression gives a filter that excludes nothing, with the error of
// the include list (else the exclude list).
FilterResult NewFilter(const std::vector<std::string>& includeList, const std::vector<std::string>& excludeList);
// The named set of the configuration ("GlobalFilter", "MetricsFilter",
// "LogsFilter"; any other name: a disabled filter).
FilterResult NewAutodiscoveryFilter(std::string_view filterType, const config::Config& cfg);
FilterResult NewAutodiscoveryFilter(std::string_view filterType);
// The process-wide metrics filter, built on the first successful call.
std::expected<std::shared_ptr<const Filter>, util::Error> GetSharedMetricFilter();
// Excludes the pause images only (disabled when exclude_pause_container is false).
FilterResult GetPauseContainerFilter();
// The messages of the current configuration's filters (status page).
std::set<std::string> GetFilterErrors();
// Forgets the kept metrics filter (tests).
void ResetSharedFilterForTest();

// The pause-image exclude rules.
const std::vector<std::string>& PauseContainerRules();

}  // namespace kelvane::containers
