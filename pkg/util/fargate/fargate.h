// Whether the agent runs as a Fargate task (ECS or EKS). Until the ECS
// metadata client is built in, the ECS half is settable (at start-up or in
// tests) and false by default; the EKS half is the `eks_fargate` key.
#pragma once

#include <functional>
#include <utility>

#include "pkg/config/keys.h"
#include "pkg/util/context.h"

namespace kelvane::fargate {

using IsFargateFunc = std::function<bool(const util::Context&)>;

inline IsFargateFunc& ecsFargateImpl() {
  static IsFargateFunc f = [](const util::Context&) { return false; };
  return f;
}
inline IsFargateFunc SetECSFargateImpl(IsFargateFunc f) { return std::exchange(ecsFargateImpl(), std::move(f)); }

inline bool IsFargateInstance(const util::Context& ctx) {
  return ecsFargateImpl()(ctx) || config::Global().GetBool("eks_fargate");
}

}  // namespace kelvane::fargate
