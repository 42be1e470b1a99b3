// The environment listener: one service per container-environment feature
// that was detected ("_docker", "_kubelet", ...) and "_container" when any
// container runtime is present. The services never go away.
//
//   auto l = listeners::NewEnvironmentListener(config::IsFeaturePresent);
//   l->Listen(&newServices, &delServices);
#pragma once

#include <functional>
#include <string_view>

#include "pkg/autodiscovery/listeners/service.h"

namespace kelvane::listeners {

using FeatureTest = std::function<bool(std::string_view feature)>;

// Never fails. `present` tells whether a feature was detected.
ServiceListenerPtr NewEnvironmentListener(FeatureTest present);

}  // namespace kelvane::listeners
