// The state-metrics library: for every resource kind of the Kubernetes API,
// the metric families that describe one object of that kind
// ("kube_pod_status_phase", "kube_node_status_condition", ...), the filter
// of families by name, the composition of a kind's generators into one
// function, and the kind's list-watch.
//
//   auto kind = kubestatemetrics::FindKind("pods");
//   auto gens = kubestatemetrics::FilterFamilyGenerators(denyList, kind->Generators(opts));
//   auto gen = kubestatemetrics::ComposeMetricGenFuncs(kind->ident, gens);
//   std::vector<kubestatemetrics::Family> fams = gen(podObject);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubestatemetrics {

using Object = apiserver::Object;

// One metric: parallel label keys and values, and a value.
struct Metric {
  std::vector<std::string> LabelKeys;
  std::vector<std::string> LabelValues;
  double Value = 0;
};

// One family of one object.
struct Family {
  std::string Name;
  std::string Type;  // "gauge", "counter", "info", "stateset"
  std::vector<Metric> Metrics;
};

// Appends metrics that start with an object's identifying labels.
class Emitter {
 public:
  Emitter(const Metric& base, std::vector<Metric>& out) : base_(base), out_(out) {}
  void operator()(double v) {
    out_.push_back(base_);
    out_.back().Value = v;
  }
  void operator()(double v, std::initializer_list<std::pair<const char*, std::string>> labels) {
    Metric& m = out_.emplace_back(base_);
    m.Value = v;
    for (const auto& [k, val] : labels) {
      m.LabelKeys.emplace_back(k);
      m.LabelValues.push_back(val);
    }
  }
  // Extra labels from two lists (label families).
  void WithLabels(double v, const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    Metric& m = out_.emplace_back(base_);
    m.Value = v;
    m.LabelKeys.insert(m.LabelKeys.end(), keys.begin(), keys.end());
    m.LabelValues.insert(m.LabelValues.end(), values.begin(), values.end());
  }

 private:
  const Metric& base_;
  std::vector<Metric>& out_;
};

struct FamilyGenerator {
  std::string Name;
  std::string Help;
  std::string Type;
  std::function<void(const Object&, Emitter&)> Generate;
};

// The labels that identify an object of a kind ("namespace", "pod").
using IdentFunc = std::function<void(const Object&, Metric& base)>;
// Every family of one object, in the generators' order.
using GenerateMetricsFunc = std::function<std::vector<Family>(const Object&)>;

// Families by name: a denied entry (a regular expression searched anywhere
// in the name) excludes a family; with allowed entries, only a family
// matching one of them is kept.
class AllowDenyList {
 public:
  AllowDenyList(std::set<std::string> allow, std::set<std::string> deny)
      : allowText_(std::move(allow)), denyText_(std::move(deny)) {}
  // Compiles the entries; the first bad pattern is the error.
  util::Error Parse();
  bool IsIncluded(std::string_view family) const;
  bool IsExcluded(std::string_view family) const { return !IsIncluded(family); }
  std::string Status() const;

 private:
  std::set<std::string> allowText_, denyText_;
  std::vector<std::regex> allow_, deny_;
};

std::vector<FamilyGenerator> FilterFamilyGenerators(const AllowDenyList& l, const std::vector<FamilyGenerator>& gens);
GenerateMetricsFunc ComposeMetricGenFuncs(IdentFunc ident, std::vector<FamilyGenerator> gens);

// What a kind's generators take: the Kubernetes labels to turn into
// "label_" labels ("*" for all).
struct GeneratorOptions {
  std::vector<std::string> allowLabels;
};

struct Kind {
  std::string name;      // "pods"
  std::string typeName;  // "*v1.Pod"
  apiserver::Resource resource;
  IdentFunc ident;
  std::function<std::vector<FamilyGenerator>(const GeneratorOptions&)> Generators;
};

// The 28 kinds collected by default, in their order.
const std::vector<std::string>& DefaultResources();
// Every kind offered (the default ones and "verticalpodautoscalers"), sorted.
std::vector<std::string> AvailableResources();
const Kind* FindKind(std::string_view name);

// "label_" and the Kubernetes label name with "." and "/" as "_".
std::string LabelKey(std::string_view kubernetesLabel);
// A resource name as a label value: every character but letters, digits
// and "_" as "_" ("nvidia.com/gpu" gives "nvidia_com_gpu").
std::string SanitizeName(std::string_view s);

}  // namespace kelvane::kubestatemetrics
