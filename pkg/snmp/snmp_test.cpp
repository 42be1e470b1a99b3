/*
 * Checks the listener settings from raw section to finished values, then the SNMP parameters and
 * the digest of single Config objects. The listener tests go through the global configuration: the
 * fixture stores a section under `snmp_listener`, loads it with NewListenerConfig and clears the
 * key afterwards. The other tests fill a Config directly, so no defaults are applied to it.
 */
#include "pkg/snmp/snmp.h"

#include <gtest/gtest.h>

#include "pkg/cascara/value.h"
#include "pkg/config/keys.h"

namespace kelvane::snmp {
namespace {

using cascara::List;
using cascara::Map;
using cascara::Value;

// The configuration is shared by the whole process, so TearDown blanks the section to keep one
// test's subnets out of the next.
class ListenerConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { config::Global().Set("snmp_listener", Value()); }
  // Each call replaces the whole section, so one test can load several in turn without leftovers
  // from the previous one.
  std::expected<ListenerConfig, util::Error> With(Map section) {
    config::Global().Set("snmp_listener", Value(std::move(section)));
    return NewListenerConfig();
  }
};

// The first subnet uses legacy spellings and leaves the rest to defaults; the second uses current
// keys and overrides what the listener provides.
TEST_F(ListenerConfigTest, LegacyKeysAndDefaults) {
  // The last fallback for a namespace. The first subnet gets it because neither it nor the
  // listener names one.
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
  // The addresses were given as a list, so this also covers the conversion from list to map.
  EXPECT_TRUE(c.IsIPIgnored("10.0.0.2"));
  // No version is configured; the community alone selects V2c.
  EXPECT_EQ(c.BuildSNMPParams("10.0.0.1")->version, collector::corechecks::snmp::snmplib::Version::V2c);
  EXPECT_EQ(lc->Configs[1].Namespace, "ns");
  // The listener's value is true by default, so false here shows that an explicit false is not
  // mistaken for an absent key.
  EXPECT_FALSE(lc->Configs[1].CollectDeviceMetadata);
  // Both a community and a user are set, and the community decides.
  EXPECT_EQ(lc->Configs[1].BuildSNMPParams("10.0.0.1")->version, collector::corechecks::snmp::snmplib::Version::V2c);

  // With both spellings present the current key's 2 is kept and the legacy 5 ignored.
  auto both = With(Map{{"allowed_failures", Value(5)}, {"discovery_allowed_failures", Value(2)}});
  EXPECT_EQ(both->AllowedFailures, 2);
}

// A subnet's connection settings: a port outside 16 bits, a negative
// timeout or retry count and an engine ID that is not whole hexadecimal
// bytes fail the settings, naming the subnet.
TEST_F(ListenerConfigTest, ConnectionSettingsInRange) {
  // An empty `error` marks a row that must load; only then are the port, timeout and retries
  // compared. The two port errors come from the decoder, before the checks in NewListenerConfig
  // run. The last row breaks three rules at once and fixes their order: the timeout is reported
  // first.
  struct Case {
    Map subnet;
    std::string error;
    uint16_t port;
    int64_t timeout, retries;
  } cases[] = {
      {Map{{"port", Value(65535)}, {"timeout", Value(1)}, {"retries", Value(1)}}, "", 65535, 1, 1},
      {Map{{"port", Value(0)}, {"context_engine_id", Value("0x80001F8880E9")}}, "", 161, 5, 3},
      {Map{{"context_engine_id", Value("80001f88")}}, "", 161, 5, 3},
      {Map{{"port", Value(70000)}}, "'configs[0].port' overflows: 70000", 0, 0, 0},
      {Map{{"port", Value(-1)}}, "cannot parse 'configs[0].port', -1 overflows uint", 0, 0, 0},
      {Map{{"timeout", Value(-1)}}, "snmp_listener configs[0]: `timeout` must not be negative, but got: -1", 0, 0, 0},
      {Map{{"retries", Value(-4)}}, "snmp_listener configs[0]: `retries` must not be negative, but got: -4", 0, 0, 0},
      {Map{{"context_engine_id", Value("80001")}},
       "snmp_listener configs[0]: `context_engine_id` must be an even number of hexadecimal digits", 0, 0, 0},
      {Map{{"context_engine_id", Value("0x80zz")}},
       "snmp_listener configs[0]: `context_engine_id` must be an even number of hexadecimal digits", 0, 0, 0},
      {Map{{"timeout", Value(-1)}, {"retries", Value(-1)}, {"context_engine_id", Value("x")}},
       "snmp_listener configs[0]: `timeout` must not be negative, but got: -1", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.subnet).String());
    // A copy, because the table row is const and the keys common to all rows are added to it.
    Map subnet = c.subnet;
    subnet["network_address"] = Value("10.0.0.0/30");
    subnet["community_string"] = Value("public");
    auto lc = With(Map{{"configs", Value(List{Value(std::move(subnet))})}});
    if (!c.error.empty()) {
      ASSERT_FALSE(lc);
      // The full text is compared, so rewording a message means changing the table too.
      EXPECT_EQ(lc.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(lc) << lc.error().message();
    ASSERT_EQ(lc->Configs.size(), 1u);
    EXPECT_EQ(lc->Configs[0].Port, c.port);
    EXPECT_EQ(lc->Configs[0].Timeout, c.timeout);
    EXPECT_EQ(lc->Configs[0].Retries, c.retries);
  }
  // The failing subnet is named by its place.
  auto second = With(Map{{"configs", Value(List{Value(Map{{"network_address", Value("10.0.0.0/30")}}),
                                                Value(Map{{"retries", Value(-1)}})})}});
  // The first subnet has no credentials and still passes, so the error belongs to index 1, counted
  // from 0.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "snmp_listener configs[1]: `retries` must not be negative, but got: -1");
}

TEST(Config, BuildSNMPParams) {
  namespace lib = collector::corechecks::snmp::snmplib;
  // `flags` is compared only in rows without an error. The rows cover the missing credentials, a
  // version spelling that is refused ("2c", where "2" is the accepted one), protocol names in
  // upper case, and names that are not supported.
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
    // A fresh Config for each row, so nothing carries over from the row before.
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
      // The "SHA" row has an authentication key and no privacy key, hence kAuthNoPriv; the "AES"
      // row has a privacy key, hence kAuthPriv.
      EXPECT_EQ(p->msgFlags, k.flags);
    }
  }
}

// Pins which fields make up a device's identity. Moving a field into or out of the digest changes
// stored keys, and this test is meant to notice for the fields it touches.
TEST(Config, Digest) {
  Config a;
  a.Port = 161;
  // Written in descending order on purpose of no effect: the map sorts its keys before they are
  // hashed.
  a.IgnoredIPAddresses = {{"10.0.0.2", true}, {"10.0.0.1", true}};
  Config b = a;
  // Tags and the timeout differ from here on, yet the digests must stay equal.
  b.Tags = {"x:y"};
  b.Timeout = 9;
  EXPECT_EQ(a.Digest("10.0.0.5"), b.Digest("10.0.0.5"));
  // One more ignored address is enough to change the digest.
  b.IgnoredIPAddresses["10.0.0.3"] = true;
  EXPECT_NE(a.Digest("10.0.0.5"), b.Digest("10.0.0.5"));
}

}  // namespace
}  // namespace kelvane::snmp
