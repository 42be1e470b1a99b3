#include "pkg/autodiscovery/providers/kubernetes.h"

#include "pkg/autodiscovery/providers/templates.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::providers {

namespace wm = workloadmeta;

namespace {

std::string BuildEntityName(const std::string& runtime, const std::string& id) {
  if (runtime.empty() || id.empty()) return {};
  return runtime + "://" + id;
}

}  // namespace

// ---- Kubelet annotations --------------------------------------------------------

KubeletConfigProvider::~KubeletConfigProvider() {
  if (sub_) store_.Unsubscribe(sub_);
  if (task_.joinable()) task_.join();
}

std::expected<std::vector<integration::Config>, util::Error> KubeletConfigProvider::Collect(const util::Context&) {
  std::call_once(once_, [this] {
    sub_ = store_.Subscribe("ad-kubeletprovider", wm::Filter::NewFilter({std::string(wm::KindKubernetesPod)},
                                                                        {std::string(wm::SourceKubelet)}));
    task_ = util::StartThread("ad-kubelet-prov", [this] { listen(); });
  });
  {
    util::MutexLock lock(mu_);
    upToDate_ = true;
  }
  return generateConfigs();
}

void KubeletConfigProvider::listen() {
  health::Handle h = health::RegisterLiveness("ad-kubeletprovider");
  {
    util::MutexLock lock(mu_);
    streaming_ = true;
  }
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(*h.C(), [] {})
        .Recv(*sub_,
              [&](std::optional<wm::EventBundle> b) {
                if (!b) {
                  done = true;  // unsubscribed: the provider is going away
                  return;
                }
                processEvents(*b);
              })
        .Wait();
  }
  if (util::Error err = health::Deregister(h)) log::Warnf("error de-registering health check: %s", err);
}

void KubeletConfigProvider::processEvents(const wm::EventBundle& bundle) {
  bundle.Acknowledge();
  util::MutexLock lock(mu_);
  for (const auto& ev : bundle.Events) {
    if (!ev.Entity) continue;
    const wm::EntityID id = ev.Entity->GetID();
    if (ev.Type == wm::EventTypeSet) {
      auto pod = std::dynamic_pointer_cast<const wm::KubernetesPod>(ev.Entity);
      if (!pod) continue;  // the subscription lets only pods through
      podCache_[id.ID] = std::move(pod);
      upToDate_ = false;
    } else if (ev.Type == wm::EventTypeUnset) {
      podCache_.erase(id.ID);
      upToDate_ = false;
    } else {
      (void)log::Errorf("cannot handle event of type %d", static_cast<int>(ev.Type));
    }
  }
}

std::vector<integration::Config> KubeletConfigProvider::generateConfigs() {
  util::MutexLock lock(mu_);
  std::map<std::string, ErrorMsgSet> errors;
  std::vector<integration::Config> out;
  for (const auto& [uid, pod] : podCache_) {
    std::string_view prefix;
    for (const auto& [key, value] : pod->Annotations) {
      if (key.starts_with(kADAnnotationPrefix)) {
        prefix = kADAnnotationPrefix;
        break;
      }
      if (key.starts_with(kLegacyADAnnotationPrefix)) prefix = kLegacyADAnnotationPrefix;
    }
    if (prefix.empty()) continue;
    if (prefix == kLegacyADAnnotationPrefix) {
      log::Warnf("found legacy annotations %s for %s, please use the new prefix %s", kLegacyADAnnotationPrefix,
                 pod->Name, kADAnnotationPrefix);
    }
    std::vector<util::Error> podErrors;
    std::set<std::string> identifiers, names;
    for (const auto& pc : pod->Containers) {
      auto c = store_.GetContainer(pc.ID);
      if (!c) {
        log::Debugf("Pod %q has reference to non-existing container %q", pod->Name, pc.ID);
        continue;
      }
      std::string adID = pc.Name;
      if (auto it = pod->Annotations.find(std::string(kADAnnotationPrefix) + pc.Name + ".check.id");
          it != pod->Annotations.end()) {
        adID = it->second;
      }
      identifiers.insert(adID);
      names.insert(pc.Name);
      const std::string entity = BuildEntityName((*c)->Runtime, (*c)->ID);
      auto [configs, errs] = extractTemplatesFromMap(entity, pod->Annotations, std::string(prefix) + adID + ".");
      for (auto& e : errs) {
        (void)log::Errorf("Can't parse template for pod %s: %s", pod->Name, e);
        podErrors.push_back(std::move(e));
      }
      for (auto& cfg : configs) {
        cfg.Source = "kubelet:" + entity;
        out.push_back(std::move(cfg));
      }
    }
    for (auto& e : ValidateAnnotationsMatching(pod->Annotations, identifiers, names)) podErrors.push_back(std::move(e));
    if (!podErrors.empty()) {
      auto& set = errors[pod->Namespace + "/" + pod->Name];
      for (const auto& e : podErrors) set.insert(e.message());
    }
  }
  configErrors_ = std::move(errors);
  return out;
}

std::map<std::string, ErrorMsgSet> KubeletConfigProvider::GetConfigErrors() {
  util::MutexLock lock(mu_);
  return configErrors_;
}

std::expected<bool, util::Error> KubeletConfigProvider::IsUpToDate(const util::Context&) {
  util::MutexLock lock(mu_);
  return streaming_ && upToDate_;
}

// ---- Prometheus pods ------------------------------------------------------------

std::expected<std::vector<PrometheusRule>, util::Error> LoadPrometheusChecks() {
  std::vector<types::PrometheusCheck> checks;
  if (util::Error err = config::Global().UnmarshalKey("prometheus_scrape.checks", checks)) return std::unexpected(err);
  if (checks.empty()) {
    log::Info(
        "The 'prometheus_scrape.checks' configuration is empty, a default openmetrics check configuration will be "
        "used");
    return std::vector<PrometheusRule>{DefaultPrometheusRule()};
  }
  std::vector<PrometheusRule> rules;
  for (size_t i = 0; i < checks.size(); ++i) {
    PrometheusRule r{.check = checks[i], .containersRe = std::nullopt};
    if (util::Error err = r.Init()) {
      (void)log::Errorf("Ignoring check configuration (# %d): %v", i + 1, err);
      continue;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::expected<std::vector<integration::Config>, util::Error> PrometheusPodsConfigProvider::Collect(
    const util::Context& ctx) {
  std::shared_ptr<kubelet::KubeUtilInterface> ku;
  {
    util::MutexLock lock(mu_);
    ku = kubelet_;
  }
  if (!ku) {
    auto got = kubelet::GetKubeUtil();
    if (!got) return std::unexpected(got.error());
    ku = *got;
    util::MutexLock lock(mu_);
    kubelet_ = ku;
  }
  auto pods = ku->GetLocalPodList(ctx);
  if (!pods) return std::unexpected(pods.error());
  std::vector<integration::Config> out;
  std::map<std::string, ErrorMsgSet> errors;
  for (const auto& pod : *pods) {
    for (const auto& rule : checks_) {
      auto [configs, errs] = ConfigsForPod(rule, *pod);
      for (auto& c : configs) out.push_back(std::move(c));
      for (const auto& e : errs) errors[pod->Metadata.Namespace + "/" + pod->Metadata.Name].insert(e.message());
    }
  }
  util::MutexLock lock(mu_);
  configErrors_ = std::move(errors);
  return out;
}

std::map<std::string, ErrorMsgSet> PrometheusPodsConfigProvider::GetConfigErrors() {
  util::MutexLock lock(mu_);
  return configErrors_;
}

void RegisterKubernetesProviders() {
  RegisterProvider(
      "kubelet",
      [](const config::ConfigurationProviders&) -> std::expected<ConfigProviderPtr, util::Error> {
        return std::make_shared<KubeletConfigProvider>(wm::GetGlobalStore());
      },
      false);
  RegisterProvider(
      "prometheus_pods",
      [](const config::ConfigurationProviders&) -> std::expected<ConfigProviderPtr, util::Error> {
        auto checks = LoadPrometheusChecks();
        if (!checks) return std::unexpected(checks.error());
        return std::make_shared<PrometheusPodsConfigProvider>(std::move(*checks));
      },
      false);
}

}  // namespace kelvane::providers
