#include "pkg/taskwatch/util/forwarder.h"

#include <gtest/gtest.h>

namespace kelvane::taskwatch::util {
namespace {

config::APIEndpoint Endpoint(const std::string& key, const std::string& url) {
  return config::APIEndpoint{key, *kelvane::util::ParseURL(url)};
}

TEST(ExtractEndpointsTest, KeysPerURLText) {
  config::AgentConfig cfg;
  cfg.APIEndpoints = {Endpoint("k1", "http://a:1/p"), Endpoint("k2", "http://b:2/p"), Endpoint("k3", "http://a:1/p")};
  auto m = ExtractEndpoints(cfg);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["http://a:1/p"], (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(m["http://b:2/p"], (std::vector<std::string>{"k2"}));
}

}  // namespace
}  // namespace kelvane::taskwatch::util

#include "pkg/taskwatch/util/log_sender.h"

namespace kelvane::taskwatch::util {
namespace {

TEST(LogSenderTest, GaugeLine) {
  EXPECT_EQ(MetricLine("Gauge", "x", 1, "h", {"a:b", "c"}), "Received Gauge: [x, 1.000000, h, [a:b c]]");
}

}  // namespace
}  // namespace kelvane::taskwatch::util
