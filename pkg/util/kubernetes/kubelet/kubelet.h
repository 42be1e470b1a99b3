// The kubelet client as the host-name code uses it. Until the client is
// built in, the getter is settable (at start-up or in tests) and answers an
// error by default.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::kubelet {

class KubeUtilInterface {
 public:
  virtual ~KubeUtilInterface() = default;
  // The node name of the first local pod that names one.
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetNodename(const util::Context& ctx) = 0;
  // Whether the pod of the agent's own container uses the host network.
  [[nodiscard]] virtual std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context& ctx) = 0;
};

using KubeUtilGetter = std::function<std::expected<std::shared_ptr<KubeUtilInterface>, util::Error>()>;

inline KubeUtilGetter& kubeUtilGetter() {
  static KubeUtilGetter g = []() -> std::expected<std::shared_ptr<KubeUtilInterface>, util::Error> {
    return std::unexpected(util::Error("kubelet client is not available"));
  };
  return g;
}
// Replaces the getter; returns the previous one.
inline KubeUtilGetter SetKubeUtilGetter(KubeUtilGetter g) { return std::exchange(kubeUtilGetter(), std::move(g)); }

[[nodiscard]] inline std::expected<std::shared_ptr<KubeUtilInterface>, util::Error> GetKubeUtil() {
  return kubeUtilGetter()();
}

}  // namespace kelvane::kubelet
