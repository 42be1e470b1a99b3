// Where a Kubernetes pod comes from: the API server, or a static pod that
// the kubelet read from a file or a URL.
//
//   auto source = types::GetPodSource(pod);   // "api", "file", "http", ... or an error
//   if (types::IsStaticPod(pod)) ...
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::types {

// The annotation where the kubelet records a pod's source.
inline constexpr std::string_view kConfigSourceAnnotationKey = "kubernetes.io/config.source";
// The source of pods that come from the API server.
inline constexpr std::string_view kApiserverSource = "api";

// The parts of a pod that these helpers read.
struct PodMeta {
  std::string uid;
  std::map<std::string, std::string, std::less<>> annotations;
};
struct Pod {
  PodMeta metadata;
};

// The pod's "kubernetes.io/config.source" annotation; the error
// "cannot get source of pod %q" (the pod's UID) when it has none.
[[nodiscard]] std::expected<std::string, util::Error> GetPodSource(const Pod& pod);

// True when the source is known and is not "api".
bool IsStaticPod(const Pod& pod);

}  // namespace kelvane::types
