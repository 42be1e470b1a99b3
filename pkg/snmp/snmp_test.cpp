#include "pkg/snmp/snmp.h"

#include <gtest/gtest.h>

#include "pkg/cascara/value.h"
#include "pkg/config/keys.h"

namespace kelvane::snmp {
namespace {

using cascara::List;
using cascara::Map;
using cascara::Value;

class ListenerConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { config::Global().Set("snmp_listener", Value()); }
  std::expected<ListenerConfig, util::Error> With(Map section) {
    config::Global().Set("snmp_listener", Value(std::move(section)));
    return NewListenerConfig();
  }
};

TEST_F(ListenerConfigTest, LegacyKeysAndDefaults) {
  config::Global().Set("network_devices.namespace", std::string("default"));
  auto lc = With(Map{{"allowed_failures", Value(5)},
                     {"loader", Value("core")},
                     {"configs", Value(List{Value(Map{{"community", Value("pub")},
                                                      {"network", Value("10.0.0.0/30")},
                                                      {"ignored_ip_addresses", Value(List{Value("10.0.0.2")})}}),
                                            Value(Map{{"community_string", Value("a")},
                                                      {"user", Value("u")},
                                                      {"namespace", Value("ns")},
                                                      {"collect_device_metadata", Value(false)}})})}});
  ASSERT_TRUE(lc) << lc.error().message();
  EXPECT_EQ(lc->AllowedFailures, 5);
  ASSERT_EQ(lc->Configs.size(), 2u);
  const auto& c = lc->Configs[0];
  EXPECT_EQ(c.Community, "pub");
  EXPECT_EQ(c.Network, "10.0.0.0/30");
  EXPECT_EQ(c.Port, 161);
  EXPECT_EQ(c.Timeout, 5);
  EXPECT_EQ(c.Retries, 3);
  EXPECT_EQ(c.Loader, "core");
  EXPECT_EQ(c.Namespace, "default");
  EXPECT_TRUE(c.CollectDeviceMetadata);
  EXPECT_TRUE(c.IsIPIgnored("10.0.0.2"));
  EXPECT_EQ(c.BuildSNMPParams("10.0.0.1")->version, collector::corechecks::snmp::snmplib::Version::V2c);
  EXPECT_EQ(lc->Configs[1].Namespace, "ns");
  EXPECT_FALSE(lc->Configs[1].CollectDeviceMetadata);
  EXPECT_EQ(lc->Configs[1].BuildSNMPParams("10.0.0.1")->version, collector::corechecks::snmp::snmplib::Version::V2c);

  auto both = With(Map{{"allowed_failures", Value(5)}, {"discovery_allowed_failures", Value(2)}});
  EXPECT_EQ(both->AllowedFailures, 2);
}

TEST(Config, BuildSNMPParams) {
  namespace lib = collector::corechecks::snmp::snmplib;
  struct Case {
    std::string community, user, version, auth, priv, authKey, privKey, error;
    int flags;
  } cases[] = {
      {"", "", "", "", "", "", "", "No authentication mechanism specified", 0},
      {"c", "", "2c", "", "", "", "", "SNMP version not supported: 2c", 0},
      {"", "u", "", "SHA", "", "k", "", "", lib::kAuthNoPriv},
      {"", "u", "", "sha256", "", "k", "", "Unsupported authentication protocol: sha256", 0},
      {"", "u", "", "", "AES", "", "p", "", lib::kAuthPriv},
      {"", "u", "", "", "aes512", "", "p", "Unsupported privacy protocol: aes512", 0},
  };
  for (const auto& k : cases) {
    Config c;
    c.Community = k.community;
    c.User = k.user;
    c.Version = k.version;
    c.AuthProtocol = k.auth;
    c.PrivProtocol = k.priv;
    c.AuthKey = k.authKey;
    c.PrivKey = k.privKey;
    auto p = c.BuildSNMPParams("10.0.0.1");
    if (!k.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), k.error);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->msgFlags, k.flags);
    }
  }
}

TEST(Config, Digest) {
  Config a;
  a.Port = 161;
  a.IgnoredIPAddresses = {{"10.0.0.2", true}, {"10.0.0.1", true}};
  Config b = a;
  b.Tags = {"x:y"};
  b.Timeout = 9;
  EXPECT_EQ(a.Digest("10.0.0.5"), b.Digest("10.0.0.5"));
  b.IgnoredIPAddresses["10.0.0.3"] = true;
  EXPECT_NE(a.Digest("10.0.0.5"), b.Digest("10.0.0.5"));
}

}  // namespace
}  // namespace kelvane::snmp
