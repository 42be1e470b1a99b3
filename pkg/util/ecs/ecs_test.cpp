#include "pkg/util/ecs/ecs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::ecs {
namespace {

// A failed v2 request at boot is asked again soon; only the environment's
// "no" is for good. Then the endpoint answers and the task is on Fargate.
TEST(ECSFargate, OnlyTheEnvironmentsNoIsPermanent) {
  bool up = false;
  testutil::FakeServer srv([&](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (!up || r.path != "/v2/metadata") return {500, ""};
    return {200, R"({"Cluster":"default"})"};
  });
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws"});
  config::Global().Set("test_endpoints.ecs_task_v2", srv.URL());

  ::unsetenv("AWS_EXECUTION_ENV");
  auto no = fargateAnswer(util::Background());
  EXPECT_FALSE(no.value);
  EXPECT_LT(no.ttl.count(), 0);  // never expires

  ::setenv("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE", 1);
  auto down = fargateAnswer(util::Background());
  EXPECT_FALSE(down.value);
  EXPECT_EQ(down.ttl, std::chrono::seconds(30));
  EXPECT_GE(srv.Count("/v2/metadata"), 1u);
  // The v2 retrier waits its back-off before asking again.
  EXPECT_FALSE(fargateAnswer(util::Background()).value);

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
