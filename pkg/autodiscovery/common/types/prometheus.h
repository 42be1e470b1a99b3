// The Prometheus scraping configuration (`prometheus_scrape.checks`): each
// entry names scrape instances and the containers they apply to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cascara/value.h"

namespace kelvane::types {

// Annotations a pod must have ("include") or must not have ("exclude").
struct InclExcl {
  std::map<std::string, std::string> Incl;
  std::map<std::string, std::string> Excl;
  template <class F>
  void DecodeFields(F& f) {
    f("include", Incl);
    f("exclude", Excl);
  }
};

// Which containers an entry applies to.
struct ADConfig {
  std::optional<InclExcl> KubeAnnotations;
  std::vector<std::string> KubeContainerNames;
  template <class F>
  void DecodeFields(F& f) {
    f("kubernetes_annotations", KubeAnnotations);
    f("kubernetes_container_names", KubeContainerNames);
  }
};

// One scrape instance ("prometheus_url", "namespace", "metrics",
// "prometheus_metrics_prefix", "tags", ...), kept whole for the check.
using OpenmetricsInstance = cascara::Map;

struct PrometheusCheck {
  std::vector<OpenmetricsInstance> Instances;
  std::optional<ADConfig> AD;
  template <class F>
  void DecodeFields(F& f) {
    f("configurations", Instances);
    f("autodiscovery", AD);
  }
};

}  // namespace kelvane::types
