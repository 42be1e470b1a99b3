/*
 * Reads a pod's source from its annotations and decides from that whether the pod is static.
 */
#include "pkg/util/kubernetes/types/pod.h"

#include "pkg/util/strfmt.h"

namespace kelvane::types {

std::expected<std::string, util::Error> GetPodSource(const Pod& pod) {
  const auto& annotations = pod.metadata.annotations;
  if (auto it = annotations.find(kConfigSourceAnnotationKey); it != annotations.end()) return it->second;
  return std::unexpected(util::Errorf("cannot get source of pod %q", pod.metadata.uid));
}

bool IsStaticPod(const Pod& pod) {
  auto source = GetPodSource(pod);
  // A missing annotation gives false, while an empty one gives true.
  return source.has_value() && *source != kApiserverSource;
}

}  // namespace kelvane::types
