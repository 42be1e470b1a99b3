// Whether the agent runs as a Fargate task (ECS or EKS), which of the two,
// and the EKS Fargate node name. The ECS half stays settable so that the host-name
// tests can replace it; the EKS half is the `eks_fargate` key.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "pkg/config/keys.h"
#include "pkg/util/context.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/error.h"

namespace kelvane::fargate {

using IsFargateFunc = std::function<bool(const util::Context&)>;

inline IsFargateFunc& ecsFargateImpl() {
  static IsFargateFunc f = [](const util::Context& ctx) { return ecs::IsFargateInstance(ctx); };
  return f;
}
inline IsFargateFunc SetECSFargateImpl(IsFargateFunc f) { return std::exchange(ecsFargateImpl(), std::move(f)); }

inline bool IsFargateInstance(const util::Context& ctx) {
  return ecsFargateImpl()(ctx) || config::Global().GetBool("eks_fargate");
}

// The serverless-container orchestrator: "EKS" with `eks_fargate`, else
// "ECS" on an ECS Fargate task (IsFargateInstance of the ECS metadata,
// within `ctx`), else "Unknown".
using OrchestratorName = std::string;
inline OrchestratorName GetOrchestrator(const util::Context& ctx) {
  if (config::Global().GetBool("eks_fargate")) return "EKS";
  if (ecsFargateImpl()(ctx)) return "ECS";
  return "Unknown";
}

inline std::expected<std::string, util::Error> GetEKSFargateNodename() {
  std::string name = config::Global().GetString("kubernetes_kubelet_nodename");
  if (!name.empty()) return name;
  return std::unexpected(util::Error(
      "kubernetes_kubelet_nodename is not defined, make sure ZR_KUBERNETES_KUBELET_NODENAME is set via the downward API"));
}

}  // namespace kelvane::fargate
