// Whether the agent runs on ECS (an EC2 container instance, or Fargate),
// and what the ECS metadata says of it: NTP servers, resource tags, the
// self-diagnoses. The clients are in ecs/metadata.
//
//   if (ecs::IsECSInstance()) ...            // the ECS agent answered on this host
//   if (ecs::IsFargateInstance(ctx)) ...     // AWS_EXECUTION_ENV=AWS_ECS_FARGATE and the v2 endpoint answers
//
// The instance test stays settable so that the host-name tests can
// replace it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"

namespace kelvane::ecs {

// The shared v1 client could be made (the ECS agent was found).
bool isECSInstance();

inline std::function<bool()>& isECSInstanceImpl() {
  static std::function<bool()> f = [] { return isECSInstance(); };
  return f;
}
inline std::function<bool()> SetIsECSInstanceImpl(std::function<bool()> f) {
  return std::exchange(isECSInstanceImpl(), std::move(f));
}

inline bool IsECSInstance() { return isECSInstanceImpl()(); }

// On ECS Fargate; cached ("IsFargateInstanceCacheKey"): true for 5
// minutes, false for good when the environment says no, for 30 seconds
// when the metadata endpoint did not answer.
bool IsFargateInstance(const util::Context& ctx);
// A computed answer and how long the cache keeps it.
struct CachedAnswer {
  bool value;
  util::Duration ttl;
};
CachedAnswer fargateAnswer(const util::Context& ctx);

// IsECSInstance, or else IsFargateInstance.
bool IsRunningOn(const util::Context& ctx);
// The v3 task-with-tags request succeeds; cached 5 minutes.
bool HasEC2ResourceTags();
// The EC2 NTP server on ECS, else none.
std::vector<std::string> GetNTPHosts(const util::Context& ctx);

// Registers "ECS Metadata availability", "ECS Metadata with tags
// availability" and "ECS Fargate Metadata availability".
void RegisterDiagnoses();

}  // namespace kelvane::ecs
