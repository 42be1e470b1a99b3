// The Kubernetes cluster-name lookup.
#include <mutex>

#include "pkg/setup/setup.h"
#include "pkg/util/kubernetes/clustername/lookup.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kClusterName>() {
  // Every call shares this flag, so the lookup is installed once per process, even with concurrent
  // callers.
  static std::once_flag once;
  std::call_once(once, [] { clustername::InstallClusterNameLookup(); });
}

}  // namespace kelvane::setup
