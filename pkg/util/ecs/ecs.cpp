#include "pkg/util/ecs/ecs.h"

#include <cstdlib>

#include "pkg/config/derived.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::ecs {
namespace {

constexpr const char* kNTPServer = "169.254.169.123";

bool queryCacheBool(const std::string& key, const std::function<CachedAnswer()>& compute) {
  if (!config::IsCloudProviderEnabled("AWS")) return false;
  if (auto v = cache::SharedCache().Get(key)) {
    if (const bool* b = std::any_cast<bool>(&*v)) return *b;
    log::Errorf("Invalid cache format for key %q: forcing a cache miss", key);
  }
  CachedAnswer a = compute();
  cache::SharedCache().Set(key, a.value, a.ttl);
  return a.value;
}

}  // namespace

bool isECSInstance() {
  if (!config::IsCloudProviderEnabled("AWS")) return false;
  return metadata::V1().has_value();
}

CachedAnswer fargateAnswer(const util::Context& ctx) {
  {
    const char* env = std::getenv("AWS_EXECUTION_ENV");
    if (env == nullptr || std::string_view(env) != "AWS_ECS_FARGATE") return {false, cache::Cache::kNoExpiration};
    // Every "no" is for good: a process that once found it is not on
    // Fargate keeps that answer.
    auto client = metadata::V2();
    if (!client) {
      log::Debugf("error while initializing ECS metadata V2 client: %s", client.error());
      return {false, cache::Cache::kNoExpiration};
    }
    if (auto task = (*client)->GetTask(ctx); !task) {
      log::Debug(task.error().message());
      return {false, cache::Cache::kNoExpiration};
    }
    return {true, std::chrono::minutes(5)};
  }
}

bool IsFargateInstance(const util::Context& ctx) {
  return queryCacheBool("IsFargateInstanceCacheKey", [&] { return fargateAnswer(ctx); });
}

bool IsRunningOn(const util::Context& ctx) { return IsECSInstance() || IsFargateInstance(ctx); }

bool HasEC2ResourceTags() {
  return queryCacheBool("HasEC2ResourceTagsCacheKey", []() -> CachedAnswer {
    auto client = metadata::V3FromCurrentTask();
    if (!client) {
      log::Debugf("failed to detect V3 metadata endpoint: %s", client.error());
      return {false, std::chrono::minutes(5)};
    }
    if (auto task = (*client)->getTaskMetadataAtPath(util::Background(), "/taskWithTags"); !task) {
      log::Debugf("failed to get task with tags: %s", task.error());
      return {false, std::chrono::minutes(5)};
    }
    return {true, std::chrono::minutes(5)};
  });
}

std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (IsRunningOn(ctx)) return {kNTPServer};
  return {};
}

void RegisterDiagnoses() {
  diagnosis::Register("ECS Metadata availability", []() -> util::Error {
    auto c = metadata::V1();
    if (!c) return c.error();
    log::Info("successfully detected ECS metadata server endpoint");
    if (auto tasks = (*c)->GetTasks(util::Background()); !tasks) return tasks.error();
    log::Info("successfully retrieved task list from ECS metadata server");
    return {};
  });
  diagnosis::Register("ECS Metadata with tags availability", []() -> util::Error {
    auto c = metadata::V3FromCurrentTask();
    if (!c) return c.error();
    log::Info("successfully detected ECS metadata server endpoint for resource tags");
    if (auto t = (*c)->getTaskMetadataAtPath(util::Background(), "/taskWithTags"); !t) return t.error();
    log::Info("successfully retrieved task with potential tags from ECS metadata server");
    return {};
  });
  diagnosis::Register("ECS Fargate Metadata availability", []() -> util::Error {
    auto c = metadata::V2();
    if (!c) return util::Errorf("error while initializing ECS metadata V2 client: %w", c.error());
    if (auto t = (*c)->GetTask(util::Background()); !t) return t.error();
    log::Info("successfully retrieved task from Fargate metadata endpoint");
    return {};
  });
}

}  // namespace kelvane::ecs
