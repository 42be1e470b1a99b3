/*
 * Decides which metric families are exposed and turns one Kubernetes object into those families.
 * Allow and deny patterns are compiled by Parse, which has to run before IsIncluded because
 * matching looks only at the compiled lists. FilterFamilyGenerators applies that check to the
 * generators, and ComposeMetricGenFuncs binds a generator list into a single callable. The
 * remaining helpers build label and metric names and supply the default resource list.
 */
#include "pkg/kubestatemetrics/ksm.h"

#include <algorithm>

namespace kelvane::kubestatemetrics {

namespace {
// Iterating a std::set yields sorted order, so the joined text is the same for equal sets.
std::string Join(const std::set<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}
}  // namespace

util::Error AllowDenyList::Parse() {
  // Clearing first lets Parse be called again without piling up duplicates of earlier patterns.
  allow_.clear();
  deny_.clear();
  try {
    for (const auto& a : allowText_) allow_.emplace_back(a, std::regex::ECMAScript | std::regex::optimize);
    for (const auto& d : denyText_) deny_.emplace_back(d, std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error& e) {
    return util::Errorf("failed to parse the allow/deny list: %s", e.what());
  }
  return {};
}

bool AllowDenyList::IsIncluded(std::string_view family) const {
  const std::string name(family);
  // Deny is tested first and wins over allow. regex_search is unanchored, so the pattern kube_pod
  // also matches kube_pod_info unless it is written with ^ and $.
  for (const auto& d : deny_) {
    if (std::regex_search(name, d)) return false;
  }
  // With no allow patterns, everything not denied is included; otherwise at least one must match.
  if (allow_.empty()) return true;
  for (const auto& a : allow_) {
    if (std::regex_search(name, a)) return true;
  }
  return false;
}

std::string AllowDenyList::Status() const {
  if (!allowText_.empty()) return "Including the following lists that were on allowlist: " + Join(allowText_, ", ");
  return "Excluding the following lists that were on denylist: " + Join(denyText_, ", ");
}

std::vector<FamilyGenerator> FilterFamilyGenerators(const AllowDenyList& l, const std::vector<FamilyGenerator>& gens) {
  std::vector<FamilyGenerator> out;
  for (const auto& g : gens) {
    if (l.IsIncluded(g.Name)) out.push_back(g);
  }
  return out;
}

GenerateMetricsFunc ComposeMetricGenFuncs(IdentFunc ident, std::vector<FamilyGenerator> gens) {
  // Copies of the returned callable share this one immutable vector instead of duplicating the
  // generators.
  auto shared = std::make_shared<const std::vector<FamilyGenerator>>(std::move(gens));
  return [ident = std::move(ident), shared](const Object& obj) {
    Metric base;
    // An empty ident is accepted and leaves base default-constructed. Base is filled once per
    // object, then passed to the emitter of each family.
    if (ident) ident(obj, base);
    std::vector<Family> out;
    out.reserve(shared->size());
    for (const auto& g : *shared) {
      // A family is added before its generator runs, so one that emits nothing still appears in
      // the result, in generator order.
      Family& f = out.emplace_back();
      f.Name = g.Name;
      f.Type = g.Type;
      Emitter e(base, f.Metrics);
      g.Generate(obj, e);
    }
    return out;
  };
}

std::string LabelKey(std::string_view kubernetesLabel) {
  std::string out = "label_";
  // The 6 is the length of "label_". Replacement is one character for one, so
  // app.kubernetes.io/name becomes label_app_kubernetes_io_name without regrowing the string.
  out.reserve(6 + kubernetesLabel.size());
  for (char c : kubernetesLabel) out.push_back(c == '.' || c == '/' ? '_' : c);
  return out;
}

std::string SanitizeName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Explicit ASCII ranges keep the result independent of locale. Each byte of a multibyte UTF-8
    // character becomes its own underscore, and a leading digit is kept.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) c = '_';
  }
  return out;
}

const std::vector<std::string>& DefaultResources() {
  // Built once on first call, with thread-safe initialization, so the returned reference stays
  // valid afterwards.
  static const std::vector<std::string> kDefault{"certificatesigningrequests",
                                                 "configmaps",
                                                 "cronjobs",
                                                 "daemonsets",
                                                 "deployments",
                                                 "endpoints",
                                                 "horizontalpodautoscalers",
                                                 "ingresses",
                                                 "jobs",
                                                 "leases",
                                                 "limitranges",
                                                 "mutatingwebhookconfigurations",
                                                 "namespaces",
                                                 "networkpolicies",
                                                 "nodes",
                                                 "persistentvolumes",
                                                 "persistentvolumeclaims",
                                                 "poddisruptionbudgets",
                                                 "pods",
                                                 "replicasets",
                                                 "replicationcontrollers",
                                                 "resourcequotas",
                                                 "secrets",
                                                 "services",
                                                 "statefulsets",
                                                 "storageclasses",
                                                 "validatingwebhookconfigurations",
                                                 "volumeattachments"};
  return kDefault;
}

}  // namespace kelvane::kubestatemetrics
