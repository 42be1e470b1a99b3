// The namespace in which the agent keeps its own Kubernetes resources: the
// `kube_resources_namespace` setting, else the namespace of the agent's
// own pod (its service account's namespace file), else "default".
//
//   std::string ns = common::GetResourcesNamespace();
#pragma once

#include <string>
#include <string_view>

namespace kelvane::common {

inline constexpr const char* kServiceAccountNamespacePath = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

std::string GetResourcesNamespace();
// The file's namespace without surrounding white space; "default" (with a
// warning) when it cannot be read or is not a DNS-1123 label.
std::string GetMyNamespace(const std::string& path = kServiceAccountNamespacePath);

}  // namespace kelvane::common
