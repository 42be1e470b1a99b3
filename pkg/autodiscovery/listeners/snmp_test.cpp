#include "pkg/autodiscovery/listeners/snmp.h"

#include <gtest/gtest.h>

#include "pkg/snmp/snmp.h"

namespace kelvane::listeners {
namespace {

TEST(SNMPService, TemplateValues) {
  snmp::Config c;
  c.Network = "10.0.0.0/30";
  c.Port = 1161;
  c.Community = "public";
  c.Timeout = 5;
  c.Retries = 3;
  c.Tags = {"env:prod", "team:a,b"};
  c.CollectDeviceMetadata = true;
  auto svc = NewSNMPService("snmp", c.Digest("10.0.0.5"), "10.0.0.5", c);
  util::Context ctx;
  EXPECT_EQ(svc->GetADIdentifiers(ctx).value(), std::vector<std::string>{"snmp"});
  EXPECT_EQ(svc->GetHosts(ctx).value(), (std::map<std::string, std::string>{{"", "10.0.0.5"}}));
  auto ports = svc->GetPorts(ctx).value();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], (ContainerPort{1161, "p1161"}));
  EXPECT_EQ(svc->GetExtraConfig("tags").value(), "env:prod,team:a_b");
  EXPECT_EQ(svc->GetExtraConfig("community").value(), "public");
  EXPECT_EQ(svc->GetExtraConfig("autodiscovery_subnet").value(), "10.0.0.0/30");
  EXPECT_EQ(svc->GetExtraConfig("collect_device_metadata").value(), "true");
  EXPECT_EQ(svc->GetExtraConfig("timeout").value(), "5");
  EXPECT_FALSE(svc->GetExtraConfig("nope"));
  EXPECT_FALSE(svc->GetPid(ctx));
  EXPECT_FALSE(svc->GetHostname(ctx));
  EXPECT_EQ(svc->GetCreationTime(), 0);
  EXPECT_FALSE(svc->GetCheckNames(ctx).has_value());
  EXPECT_EQ(svc->GetEntity(), c.Digest("10.0.0.5"));
  EXPECT_FALSE(svc->HasFilter("MetricsFilter"));
}

}  // namespace
}  // namespace kelvane::listeners
