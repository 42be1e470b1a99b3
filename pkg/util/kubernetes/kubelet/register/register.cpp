/*
 * Hooks the kubelet client into self-diagnosis and host metadata. Registration only stores
 * callbacks; the client is looked up when one of them runs, so a kubelet that is unavailable at
 * start-up does not make registration fail.
 */
#include "pkg/util/kubernetes/kubelet/register/register.h"

#include <mutex>
#include <regex>

#include "pkg/config/features.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/metadata/host/host.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"

namespace kelvane::kubelet {

std::expected<std::map<std::string, std::string>, util::Error> KubeletVersionMetadata() {
  std::map<std::string, std::string> meta;
  // Without the Kubernetes feature the result is an empty map, not an error.
  if (!config::IsFeaturePresent(config::kKubernetes)) return meta;
  auto ku = GetKubeUtil();
  if (!ku) return std::unexpected(ku.error());
  auto raw = (*ku)->GetRawMetrics(util::Background());
  if (!raw) return std::unexpected(raw.error());
  auto line = ParseMetricFromRaw(*raw, "kubernetes_build_info");
  if (!line) return std::unexpected(line.error());
  // Accepts either label spelling and captures up to the next quote: gitVersion="v1.2.3" gives
  // v1.2.3.
  static const std::regex kVersion(R"re((?:gitVersion|git_version)="(.*?)")re");
  std::smatch m;
  if (!std::regex_search(*line, m, kVersion)) return std::unexpected(util::Error("couldn't find kubelet git version"));
  meta["kubelet_version"] = m[1].str();
  return meta;
}

void RegisterKubeletComponents() {
  static std::once_flag once;
  // Repeated or concurrent calls register both callbacks just once.
  std::call_once(once, [] {
    diagnosis::Register("Kubelet availability", []() -> util::Error {
      auto ku = GetKubeUtil();
      if (!ku) return ku.error();
      return {};
    });
    metadata::host::RegisterContainerMetadataProvider("kubelet", [] { return KubeletVersionMetadata(); });
  });
}

}  // namespace kelvane::kubelet
