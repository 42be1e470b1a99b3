#include "pkg/util/cloudproviders/alibaba/alibaba.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::alibaba {
namespace {

TEST(Alibaba, InstanceIDStatusAndCap) {
  int status = 500;
  std::string id(256, 'i');
  testutil::FakeServer srv([&](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (r.path != "/latest/meta-data/instance-id") return {404, ""};
    return {status, id};
  });
  config::Global().Set("test_endpoints.alibaba_metadata", srv.URL());
  config::Global().Set("cloud_provider_metadata", config::StringList{"alibaba"});
  const std::string url = srv.URL() + "/latest/meta-data/instance-id";

  auto bad = GetHostAlias(util::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Alibaba HostAliases: unable to query metadata endpoint: status code 500 trying to GET " + url);
  status = 200;
  auto longID = GetHostAlias(util::Background());
  ASSERT_FALSE(longID);
  EXPECT_EQ(longID.error().message(), url + " gave a response with length > to 255");
  id = std::string(255, 'i');
  EXPECT_EQ(GetHostAlias(util::Background()).value_or(""), id);
  EXPECT_EQ(GetNTPHosts(util::Background()).size(), 8u);
  // The last good ID stays when the service stops answering.
  status = 404;
  EXPECT_EQ(GetHostAlias(util::Background()).value_or(""), id);

  config::Global().Set("test_endpoints.alibaba_metadata", "");
  config::Global().Set("cloud_provider_metadata", config::StringList{});
}

}  // namespace
}  // namespace kelvane::alibaba
