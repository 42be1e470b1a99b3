// What the Kubernetes config providers share: the annotation prefixes, the
// check of annotations that name no container of their pod, and the
// Prometheus scrape rules (`prometheus_scrape.checks`) that turn annotated
// pods into "openmetrics" templates.
//
//   auto errs = providers::ValidateAnnotationsMatching(pod.Annotations, ids, names);
//   providers::PrometheusRule rule{.check = providers::DefaultPrometheusCheck()};
//   auto [configs, errors] = providers::ConfigsForPod(rule, *kubeletPod);
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/autodiscovery/common/types/prometheus.h"
#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/autodiscovery/providers/templates.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/kubelet/pod.h"

namespace kelvane::providers {

// Pod annotations of autodiscovery templates: <prefix><container id>.check_names ...
inline constexpr std::string_view kADAnnotationPrefix = "ad.kelvane.com/";
// The older form of the same keys.
inline constexpr std::string_view kLegacyADAnnotationPrefix = "service-discovery.kelvane.com/";

// One error per annotation under kADAnnotationPrefix whose container part
// is in neither set: "annotation %s is invalid: %s doesn't match a
// container identifier %v".
std::vector<util::Error> ValidateAnnotationsMatching(const std::map<std::string, std::string>& annotations,
                                                     const std::set<std::string>& identifiers,
                                                     const std::set<std::string>& names);

// A scrape rule made ready for use.
struct PrometheusRule {
  types::PrometheusCheck check;
  std::optional<std::regex> containersRe;

  // Completes the defaults and compiles the container names; "Invalid
  // container names - regex: '%s': %v" when they do not compile.
  util::Error Init();
  bool IsExcluded(const std::map<std::string, std::string>& annotations, const std::string& podName) const;
  bool MatchContainer(std::string_view name) const;
};

// The rule used when `prometheus_scrape.checks` is empty (Init done).
PrometheusRule DefaultPrometheusRule();

// The "openmetrics" templates of a pod, one per matching container, and
// the errors of annotations that cannot be used in a URL.
ExtractedTemplates ConfigsForPod(const PrometheusRule& rule, const kubelet::Pod& pod);

// "prometheus.io/port": 1 to 65535 in decimal digits. "prometheus.io/path":
// from "/", no "@", "#", white space or control bytes (so neither can
// change the host or the port of the URL they are put into).
util::Error ValidatePrometheusPort(std::string_view port);
util::Error ValidatePrometheusPath(std::string_view path);

}  // namespace kelvane::providers
