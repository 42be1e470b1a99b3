#include "pkg/util/ecs/ecs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::ecs {
namespace {

// Every "no" is cached for good, the failed probe's too: once the process
// found it is not on Fargate, an endpoint that answers later changes nothing.
TEST(ECSFargate, ANoIsPermanent) {
  bool up = false;
  testutil::FakeServer srv([&](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (!up || r.path != "/v2/metadata") return {500, ""};
    return {200, R"({"Cluster":"default"})"};
  });
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws"});
  config::Global().Set("test_endpoints.ecs_task_v2", srv.URL());
  cache::SharedCache().Delete("IsFargateInstanceCacheKey");

  ::unsetenv("AWS_EXECUTION_ENV");
  auto no = fargateAnswer(util::Background());
  EXPECT_FALSE(no.value);
  EXPECT_LT(no.ttl.count(), 0);  // never expires

  ::setenv("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE", 1);
  auto down = fargateAnswer(util::Background());
  EXPECT_FALSE(down.value);
  EXPECT_LT(down.ttl.count(), 0);  // never expires either
  EXPECT_GE(srv.Count("/v2/metadata"), 1u);

  EXPECT_FALSE(IsFargateInstance(util::Background()));
  up = true;
  const size_t asked = srv.Count("/v2/metadata");
  EXPECT_FALSE(IsFargateInstance(util::Background()));
  EXPECT_EQ(srv.Count("/v2/metadata"), asked) << "answered from the cache";

  cache::SharedCache().Delete("IsFargateInstanceCacheKey");
  ::unsetenv("AWS_EXECUTION_ENV");
  config::Global().Set("test_endpoints.ecs_task_v2", "");
  config::Global().Set("cloud_provider_metadata", config::StringList{});
}

TEST(ECSFargate, DisabledProviderAnswersNo) {
  config::Global().Set("cloud_provider_metadata", config::StringList{"gcp"});
  ::setenv("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE", 1);
  EXPECT_FALSE(IsFargateInstance(util::Background()));
  EXPECT_FALSE(IsECSInstance());
  EXPECT_FALSE(HasEC2ResourceTags());
  EXPECT_TRUE(GetNTPHosts(util::Background()).empty());
  ::unsetenv("AWS_EXECUTION_ENV");
  config::Global().Set("cloud_provider_metadata", config::StringList{});
}

}  // namespace
}  // namespace kelvane::ecs
