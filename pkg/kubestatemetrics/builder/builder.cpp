#include "pkg/kubestatemetrics/builder/builder.h"

#include <algorithm>

#include "pkg/util/log/log.h"

namespace kelvane::kubestatemetrics::builder {

util::Error LibraryBuilder::WithEnabledResources(const std::vector<std::string>& resources) {
  const auto available = AvailableResources();
  for (const auto& r : resources) {
    if (std::find(available.begin(), available.end(), r) == available.end()) {
      std::string all;
      for (const auto& a : available) all += (all.empty() ? "" : ",") + a;
      return util::Errorf("resource %s does not exist. Available resources: %s", r, all);
    }
  }
  enabled_ = resources;
  std::sort(enabled_.begin(), enabled_.end());
  enabled_.erase(std::unique(enabled_.begin(), enabled_.end()), enabled_.end());
  return {};
}

std::vector<std::vector<StorePtr>> LibraryBuilder::BuildStores() {
  std::vector<std::vector<StorePtr>> out;
  if (!generate_) return out;
  for (const auto& name : enabled_) {
    const Kind* kind = FindKind(name);
    if (!kind) continue;
    GeneratorOptions opts;
    if (auto it = allowLabels_.find(name); it != allowLabels_.end()) opts.allowLabels = it->second;
    const auto gens = kind->Generators(opts);
    const apiserver::Resource r = kind->resource;
    ListWatchFunc lw = [r](const std::shared_ptr<apiserver::Client>& c, const std::string& ns) {
      return ListWatch{c, r, ns};
    };
    out.push_back(generate_(gens, *kind, lw));
  }
  return out;
}

Builder::~Builder() { Stop(); }

void Builder::Stop() {
  for (auto& r : reflectors_) r->Stop();
}

GenerateStoresFunc Builder::BoundGenerateStores() {
  return [this](const std::vector<FamilyGenerator>& gens, const Kind& kind, const ListWatchFunc& lw) {
    return GenerateStores(gens, kind, lw);
  };
}

std::vector<StorePtr> Builder::GenerateStores(const std::vector<FamilyGenerator>& gens, const Kind& kind,
                                              const ListWatchFunc& lw) {
  const std::vector<FamilyGenerator> filtered = allowDenyList_ ? FilterFamilyGenerators(*allowDenyList_, gens) : gens;
  GenerateMetricsFunc composed = ComposeMetricGenFuncs(kind.ident, filtered);
  std::vector<StorePtr> out;
  const std::vector<std::string> namespaces = namespaces_.empty() ? std::vector<std::string>{""} : namespaces_;
  // A cluster-wide kind is watched once, whatever the namespaces.
  const size_t n = kind.resource.namespaced ? namespaces.size() : 1;
  for (size_t i = 0; i < n; i++) {
    const std::string ns = kind.resource.namespaced ? namespaces[i] : "";
    auto s = std::make_shared<store::MetricsStore>(composed, kind.typeName);
    if (kubeClient_) startReflector(kind.typeName, s.get(), lw(kubeClient_, ns));
    out.push_back(std::move(s));
  }
  return out;
}

void Builder::startReflector(const std::string& expectedType, store::MetricsStore* s, ListWatch lw) {
  log::Debugf("Starting the reflector of %s (%s)", expectedType, lw.ns.empty() ? "all namespaces" : lw.ns);
  auto& r = reflectors_.emplace_back(std::make_unique<Reflector>(std::move(lw), s, resync_));
  r->Start(ctx_);
}

}  // namespace kelvane::kubestatemetrics::builder
