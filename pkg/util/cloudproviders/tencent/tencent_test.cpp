/*
 * Runs the client against a local fake metadata server, first with the provider off and then with
 * it on. Both halves sit in one test because the settings and the fetcher are global and the order
 * matters.
 */
#include "pkg/util/cloudproviders/tencent/tencent.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::tencent {
namespace {

TEST(Tencent, OffByDefaultThenAnyCase) {
  testutil::FakeServer srv([](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (r.path != "/meta-data/instance-id") return {404, ""};
    return {200, "ins-1"};
  });
  config::Global().Set("test_endpoints.tencent_metadata", srv.URL());
  auto off = GetInstanceID(util::Background());  // the default list has no "tencent"
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "unable to get TencentCloud CVM instanceID: cloud provider is disabled by configuration");
  EXPECT_TRUE(GetNTPHosts(util::Background()).empty());
  // The enabled check comes before the request, so the server must have seen none.
  EXPECT_TRUE(srv.Requests().empty());

  config::Global().Set("cloud_provider_metadata", config::StringList{"TenCent"});
  EXPECT_EQ(GetHostAlias(util::Background()).value_or(""), "ins-1");
  EXPECT_EQ(GetNTPHosts(util::Background()), std::vector<std::string>{"ntpupdate.tencentyun.com"});

  // The settings outlive this test, so they are set back for whatever runs next in the process.
  config::Global().Set("test_endpoints.tencent_metadata", "");
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws", "gcp", "azure", "alibaba"});
}

}  // namespace
}  // namespace kelvane::tencent
