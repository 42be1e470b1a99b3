// Whether the agent runs on an ECS instance. Until the ECS metadata client
// is built in, the answer is settable (at start-up or in tests); false by
// default.
#pragma once

#include <functional>
#include <utility>

namespace kelvane::ecs {

inline std::function<bool()>& isECSInstanceImpl() {
  static std::function<bool()> f = [] { return false; };
  return f;
}
inline std::function<bool()> SetIsECSInstanceImpl(std::function<bool()> f) {
  return std::exchange(isECSInstanceImpl(), std::move(f));
}

inline bool IsECSInstance() { return isECSInstanceImpl()(); }

}  // namespace kelvane::ecs
