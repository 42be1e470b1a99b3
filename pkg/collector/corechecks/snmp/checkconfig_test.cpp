/*
 * Exercises the path from YAML text to a resolved CheckConfig, then profile choice, the device
 * digest, and the tags made from a row index and stored values. Tests on the CheckConfigTest
 * fixture run against a temporary profiles folder, found through the global `confd_path` and
 * filled before the test body. The remaining tests need no folder: they build their structs by
 * hand or give an empty profiles map. Error texts are compared word for word in most places, so
 * rewording a message means changing its case here.
 */
#include "pkg/collector/corechecks/snmp/checkconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/keys.h"

namespace kelvane::collector::corechecks::snmp {
namespace {
namespace fs = std::filesystem;

// A profiles folder of its own: <tmp>/snmp.d/profiles.
class ProfilesDir {
 public:
  // The order matters: the folder must exist and `confd_path` must name it before the reset, so
  // that the next load of the default profiles looks here and not at what an earlier test left.
  ProfilesDir() {
    // The process ID keeps parallel test processes apart, and the counter keeps objects within one
    // process apart.
    root_ = fs::temp_directory_path() / ("snmp-confd-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(root_ / "snmp.d" / "profiles");
    config::Global().Set("confd_path", root_.string());
    ResetDefaultProfilesForTest();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. The reset
  // keeps profiles of the removed folder from reaching the next test.
  ~ProfilesDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    ResetDefaultProfilesForTest();
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read as soon as Write returns. Writing the same name again replaces the content.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "snmp.d" / "profiles" / name) << text;
  }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

// Has one metric of its own and takes the rest from _base.yaml, which SetUp writes next to it.
constexpr const char* kGenericRouter = R"(
sysobjectid: 1.3.6.1.4.1.9.*
device:
  vendor: acme
extends:
  - _base.yaml
metrics:
  - symbol: {OID: 1.3.6.1.2.1.7.1.0, name: udpDatagrams}
)";
// Sets a vendor and a sysobjectid as well, so that a test can tell what an extending profile takes
// over (metrics and metric tags) from what it keeps as its own.
constexpr const char* kBase = R"(
metrics:
  - symbol: {OID: 1.3.6.1.2.1.6.5.0, name: tcpActiveOpens}
metric_tags:
  - {OID: 1.3.6.1.2.1.1.5.0, symbol: sysName, tag: snmp_host}
device:
  vendor: notme
sysobjectid: 9.9.9
)";

class CheckConfigTest : public ::testing::Test {
 protected:
  // dir_ is a member and therefore already constructed, so the folder exists here. The namespace
  // is set again because the global config outlives a single test.
  void SetUp() override {
    config::Global().Set("network_devices.namespace", std::string("default"));
    dir_.Write("_base.yaml", kBase);
    dir_.Write("generic-router.yaml", kGenericRouter);
    // Neither this file nor the upper-case .YAML one may become a profile. With _base.yaml also
    // left out, the folder yields exactly one, generic-router.
    dir_.Write("notes.txt", "not a profile");
    dir_.Write("GENERIC.YAML", kGenericRouter);
  }
  // Created and destroyed with the fixture object, which gtest makes anew for each test.
  ProfilesDir dir_;
};

TEST_F(CheckConfigTest, ErrorsInTheirOrder) {
  struct Case {
    std::string instance, init, error;
  } cases[] = {
      {"port: 161", "", "`ip_address` or `network` config must be provided"},
      {"ip_address: 1.2.3.4\nnetwork_address: 10.0.0.0/24", "",
       "`ip_address` and `network` cannot be used at the same time"},
      {"network_address: 10.0.0.0/33", "", "couldn't parse SNMP network: invalid CIDR address: 10.0.0.0/33"},
      {"ip_address: 1.2.3.4\nmin_collection_interval: -1", "", "min collection interval must be > 0, but got: -1"},
      {"ip_address: 1.2.3.4\nbulk_max_repetitions: -3", "",
       "bulk max repetition must be a positive integer. Invalid value: -3"},
      {"ip_address: 1.2.3.4\ncollect_device_metadata: 'no'", "", "cannot convert `no` to boolean"},
      {"ip_address: 1.2.3.4\nprofile: nope", "", "failed to refresh with profile `nope`: unknown profile `nope`"},
      {"ip_address: 1.2.3.4\nport: abc", "", "strconv.Atoi: parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto cfg = NewCheckConfig(c.instance, c.init);
    // Must stop the test on failure, since calling error() on an expected that holds a value is
    // undefined.
    ASSERT_FALSE(cfg) << c.instance;
    EXPECT_EQ(cfg.error().message(), c.error) << c.instance;
  }
}

// The connection settings a request is made with: a port outside 16 bits,
// a negative timeout or retry count is refused, in the order of the steps.
TEST_F(CheckConfigTest, ConnectionSettingsInRange) {
  // The numbers are read only for cases without an error, hence the zeros elsewhere. Cases with
  // two bad settings pin the order of the checks: network, port, timeout, retries, then collection
  // interval. The port has to be checked before it is narrowed to 16 bits, where 65536 would
  // become 0 and 70000 would become 4464. Quoted numbers behave like plain ones, and '0' selects
  // the default.
  struct Case {
    std::string settings;  // after the address
    std::string error;
    uint16_t port;
    int64_t timeout, retries;
  } cases[] = {
      {"port: 65535\ntimeout: 9\nretries: 1", "", 65535, 9, 1},
      {"port: 1", "", 1, 2, 3},
      {"port: '0'\ntimeout: 0\nretries: 0", "", 161, 2, 3},
      {"port: 65536", "`port` must be between 1 and 65535, but got: 65536", 0, 0, 0},
      {"port: 70000", "`port` must be between 1 and 65535, but got: 70000", 0, 0, 0},
      {"port: '70000'", "`port` must be between 1 and 65535, but got: 70000", 0, 0, 0},
      {"port: -1", "`port` must be between 1 and 65535, but got: -1", 0, 0, 0},
      {"timeout: -1", "`timeout` must not be negative, but got: -1", 0, 0, 0},
      {"retries: '-2'", "`retries` must not be negative, but got: -2", 0, 0, 0},
      {"port: 70000\ntimeout: -1\nretries: -1", "`port` must be between 1 and 65535, but got: 70000", 0, 0, 0},
      {"timeout: -1\nretries: -1", "`timeout` must not be negative, but got: -1", 0, 0, 0},
      {"retries: -1\nmin_collection_interval: -1", "`retries` must not be negative, but got: -1", 0, 0, 0},
      {"port: 70000\nnetwork_address: 10.0.0.0/33", "couldn't parse SNMP network: invalid CIDR address: 10.0.0.0/33",
       0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // A case that brings its own network gets no ip_address, because having both is a different
    // error and would hide the one expected.
    const std::string address = c.settings.find("network_address") == std::string::npos ? "ip_address: 10.0.0.1\n" : "";
    auto cfg = NewCheckConfig(address + c.settings, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Port, c.port);
    EXPECT_EQ(cfg->Timeout, c.timeout);
    EXPECT_EQ(cfg->Retries, c.retries);
  }
}

// Quoted numbers and booleans are accepted in place of plain ones. Where both interval keys are
// given, extra_min_collection_interval wins, so 30 is expected and not 60.
TEST_F(CheckConfigTest, DefaultsAndLenientScalars) {
  auto cfg = NewCheckConfig(
      "ip_address: 10.0.0.1\nport: '1161'\ncollect_device_metadata: 'false'\nextra_tags: a:1,,b:2\n"
      "extra_min_collection_interval: 30\nmin_collection_interval: 60\ncommunity_string: c",
      "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 1161);
  EXPECT_FALSE(cfg->CollectDeviceMetadata);
  // Splitting at commas keeps the empty piece: "a:1,,b:2" gives three entries.
  EXPECT_EQ(cfg->ExtraTags, (std::vector<std::string>{"a:1", "", "b:2"}));
  EXPECT_EQ(cfg->MinCollectionInterval, std::chrono::seconds(30));
  EXPECT_EQ(cfg->Timeout, 2);
  EXPECT_EQ(cfg->Retries, 3);
  EXPECT_EQ(cfg->BulkMaxRepetitions, 10u);
  EXPECT_EQ(cfg->OidBatchSize, 5);
  EXPECT_EQ(cfg->DeviceID, "default:10.0.0.1");
  EXPECT_EQ(cfg->DeviceIDTags, (std::vector<std::string>{"device_namespace:default", "snmp_device:10.0.0.1"}));
  EXPECT_TRUE(cfg->AutodetectProfile);
  // The community string is the letter c, so the text must not show it after a space. A field
  // added to ToString whose text begins with c after a space would fail here too.
  EXPECT_EQ(cfg->ToString().find(" c"), std::string::npos);

  // The instance leaves collect_device_metadata out, so the value from the init config applies.
  auto plain = NewCheckConfig("ip_address: 10.0.0.1\nport: 0", "collect_device_metadata: false");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Port, 161);
  EXPECT_FALSE(plain->CollectDeviceMetadata);
  EXPECT_EQ(plain->MinCollectionInterval, std::chrono::seconds(40));
}

TEST_F(CheckConfigTest, OidListsWithMetadataAndUptime) {
  auto cfg = NewCheckConfig(
      "ip_address: 10.0.0.1\nmetrics:\n  - {OID: 1.3.6.1.2.1.7.1.0, name: udp}\n"
      "  - symbols: [{OID: 1.3.6.1.2.1.2.2.1.10, name: ifInOctets}]\n    metric_tags: [{index: 1, tag: if}]\n",
      "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->AutodetectProfile);
  // The configured metric comes first, then the scalars added for device metadata, then the uptime
  // OID. Metadata is on by default, so the config need not ask for it.
  EXPECT_EQ(cfg->oidConfig.ScalarOids,
            (std::vector<std::string>{"1.3.6.1.2.1.7.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.1.0",
                                      "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"}));
  EXPECT_EQ(cfg->oidConfig.ColumnOids.front(), "1.3.6.1.2.1.2.2.1.10");
  // One configured column plus six added for metadata. The index tag needs no column, as its value
  // comes from the row index.
  EXPECT_EQ(cfg->oidConfig.ColumnOids.size(), 7u);
  EXPECT_EQ(cfg->Metrics.back().Symbol.Name, "sysUpTimeInstance");
  EXPECT_EQ(cfg->Metrics.front().Symbol.OID, "1.3.6.1.2.1.7.1.0");  // the legacy form, normalised
}

// Global metrics count as metrics of the instance and so switch profile detection off. With
// use_global_metrics set to false they are ignored, and detection stays on.
TEST_F(CheckConfigTest, GlobalMetricsStopDetection) {
  auto cfg = NewCheckConfig("ip_address: 10.0.0.1", "global_metrics:\n  - symbol: {OID: 1.2.3.0, name: x}");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->AutodetectProfile);
  auto off = NewCheckConfig("ip_address: 10.0.0.1\nuse_global_metrics: false",
                            "global_metrics:\n  - symbol: {OID: 1.2.3.0, name: x}");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->AutodetectProfile);
}

TEST_F(CheckConfigTest, DefaultProfilesFolderAndExtends) {
  auto cfg = NewCheckConfig("ip_address: 10.0.0.1\nprofile: generic-router", "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // _base.yaml can be extended but is not offered as a profile itself, and the other two files do
  // not have the .yaml ending.
  ASSERT_EQ(cfg->Profiles->size(), 1u);
  EXPECT_TRUE(cfg->Profiles->contains("generic-router"));
  const auto& def = cfg->Profiles->at("generic-router");
  // One metric from the profile and one from its base, the profile's own first.
  ASSERT_EQ(def->Metrics.size(), 2u);
  EXPECT_EQ(def->Metrics[0].Symbol.Name, "udpDatagrams");
  EXPECT_EQ(def->Metrics[1].Symbol.Name, "tcpActiveOpens");
  EXPECT_EQ(def->MetricTags.size(), 1u);
  // Both files set a vendor, and the extending profile's value is kept over the base's "notme".
  EXPECT_EQ(def->Device.Vendor, "acme");
  EXPECT_EQ(def->SysObjectIds, (std::vector<std::string>{"1.3.6.1.4.1.9.*"}));
  EXPECT_EQ(cfg->ProfileTags, (std::vector<std::string>{"snmp_profile:generic-router", "device_vendor:acme"}));
  // The named profile's metrics come before the uptime metric.
  EXPECT_EQ(cfg->Metrics.back().Symbol.Name, "sysUpTimeInstance");
  EXPECT_EQ(cfg->Metrics.front().Symbol.Name, "udpDatagrams");
}

TEST_F(CheckConfigTest, CyclicAndInvalidProfilesAreDropped) {
  // Each of the two extends the other, so the cycle is found whichever is loaded first. bad.yaml
  // has a symbol without a name, which validation refuses.
  dir_.Write("a.yaml", "extends: [b.yaml]\nsysobjectid: 1.1\n");
  dir_.Write("b.yaml", "extends: [a.yaml]\nsysobjectid: 1.2\n");
  dir_.Write("bad.yaml", "metrics:\n  - symbol: {OID: 1.2.3}\n");
  auto cfg = NewCheckConfig("ip_address: 10.0.0.1", "");
  // A broken file in the default folder removes just its own profile. The config is still made,
  // and generic-router is still there.
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->Profiles->contains("a"));
  EXPECT_FALSE(cfg->Profiles->contains("b"));
  EXPECT_FALSE(cfg->Profiles->contains("bad"));
  EXPECT_TRUE(cfg->Profiles->contains("generic-router"));
  profileDefinition def;
  // Starts with an empty history: a.yaml is read, then its base b.yaml, whose base is a.yaml
  // again. By then the history is [a.yaml b.yaml], which the message prints.
  auto err = recursivelyExpandBaseProfiles(def, {"a.yaml"}, {});
  EXPECT_EQ(err.message(),
            "cyclic profile extend detected, `a.yaml` has already been extended, extendsHistory=`[a.yaml b.yaml]`");
}

TEST(ProfileChoice, MostSpecificPattern) {
  // Builds a profile that has nothing but patterns, the one field the choice depends on. The cast
  // to a pointer to const matches the map's value type.
  auto make = [](std::vector<std::string> patterns) {
    auto d = std::make_shared<profileDefinition>();
    d->SysObjectIds = std::move(patterns);
    return std::shared_ptr<const profileDefinition>(d);
  };
  // The second and third cases swap the names, showing that the pattern decides and not the map's
  // order. The same pattern in two profiles is an error only if it matches: for 1.3.6.1.4.1.8.1
  // the result is the empty-list error instead. A part such as `9*` or `[0-8]` can match but
  // cannot be ranked, so it fails once matched. In the last case `[0-8]` does not match 9, is not
  // parsed, and B wins.
  struct Case {
    profileDefinitionMap profiles;
    std::string sysObjectID, want, error;
  } cases[] = {
      {{{"A", make({"1.3.6.1.4.1.9.*"})}, {"B", make({"1.3.6.1.4.1.9.1.*"})}}, "1.3.6.1.4.1.9.1.5", "B", ""},
      {{{"A", make({"1.3.6.1.4.1.9.1.5"})}, {"B", make({"1.3.6.1.4.1.9.1.*"})}}, "1.3.6.1.4.1.9.1.5", "A", ""},
      {{{"A", make({"1.3.6.1.4.1.9.1.*"})}, {"B", make({"1.3.6.1.4.1.9.1.5"})}}, "1.3.6.1.4.1.9.1.5", "B", ""},
      {{{"A", make({"1.3.6.1.4.1.9.*"})}, {"B", make({"1.3.6.1.4.1.9.*"})}},
       "1.3.6.1.4.1.9.1.5",
       "",
       "profile B has the same sysObjectID (1.3.6.1.4.1.9.*) as A"},
      {{{"A", make({"1.3.6.1.4.1.9.*"})}, {"B", make({"1.3.6.1.4.1.9.*"})}},
       "1.3.6.1.4.1.8.1",
       "",
       "failed to get most specific profile for sysObjectID `1.3.6.1.4.1.8.1`, for matched oids []: cannot get most "
       "specific oid from empty list of oids"},
      {{{"A", make({"1.3.6.1.4.1.9*"})}},
       "1.3.6.1.4.1.9.1.5",
       "",
       "failed to get most specific profile for sysObjectID `1.3.6.1.4.1.9.1.5`, for matched oids [1.3.6.1.4.1.9*]: "
       "error parsing part `9*` for pattern `1.3.6.1.4.1.9*`: strconv.Atoi: parsing \"9*\": invalid syntax"},
      {{{"A", make({"1.3.6.1.4.1.[0-8].1"})}},
       "1.3.6.1.4.1.7.1",
       "",
       "failed to get most specific profile for sysObjectID `1.3.6.1.4.1.7.1`, for matched oids "
       "[1.3.6.1.4.1.[0-8].1]: error parsing part `[0-8]` for pattern `1.3.6.1.4.1.[0-8].1`: strconv.Atoi: parsing "
       "\"[0-8]\": invalid syntax"},
      {{{"A", make({"1.3.6.1.4.1.[0-8].1"})}, {"B", make({"1.3.6.1.4.1.9.*"})}}, "1.3.6.1.4.1.9.1", "B", ""},
  };
  for (const auto& c : cases) {
    auto got = GetProfileForSysObjectID(c.profiles, c.sysObjectID);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // An expected error needs the same guard as a value: error() may be read only when no value
      // is held.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(DeviceDigest, CredentialsAndIgnoredSet) {
  CheckConfig a;
  a.Port = 161;
  // The digest has to change with the credentials, so that a device polled with an old key is not
  // taken for the same one.
  a.AuthKey = "k1";
  a.IgnoredIPAddresses = {"10.0.0.2", "10.0.0.1"};
  CheckConfig b = a;
  b.AuthKey = "k2";
  EXPECT_NE(a.GetDeviceDigest("10.0.0.5"), b.GetDeviceDigest("10.0.0.5"));
  CheckConfig c = a;
  // Listed the other way round, but std::set sorts its entries, so both configs hold equal sets
  // and must give equal digests.
  c.IgnoredIPAddresses = {"10.0.0.1", "10.0.0.2"};
  EXPECT_EQ(a.GetDeviceDigest("10.0.0.5"), c.GetDeviceDigest("10.0.0.5"));
  // The address is part of the digest, so two devices found by one config differ.
  EXPECT_NE(a.GetDeviceDigest("10.0.0.5"), a.GetDeviceDigest("10.0.0.6"));
  // Only lower-case hexadecimal digits may appear.
  EXPECT_EQ(a.GetDeviceDigest("x").find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(CheckConfigTest, CopyWithNewIPKeepsTheTemplate) {
  auto cfg = NewCheckConfig("network_address: 10.0.0.0/29\nignored_ip_addresses: [10.0.0.3]", "");
  ASSERT_TRUE(cfg);
  // A discovery config has a network and no address, so nothing follows the colon.
  EXPECT_EQ(cfg->DeviceID, "default:");
  auto dev = cfg->CopyWithNewIP("10.0.0.7");
  EXPECT_EQ(dev.DeviceID, "default:10.0.0.7");
  // An Error converts to true when it holds a failure, so false here means the refresh worked.
  ASSERT_FALSE(dev.RefreshWithProfile("generic-router"));
  // The one metric is uptime. The profile's metrics went into dev alone, and the template can be
  // copied again for the next address.
  EXPECT_EQ(cfg->Metrics.size(), 1u);
  EXPECT_TRUE(cfg->ProfileTags.empty());
  // The ignored list matters to the discovery config and is dropped from a device's copy, while
  // the template keeps it.
  EXPECT_TRUE(dev.IgnoredIPAddresses.empty());
  EXPECT_TRUE(cfg->IsIPIgnored("10.0.0.3"));
  // The copy keeps Network, from which the subnet tag is made.
  EXPECT_EQ(dev.GetNetworkTags(), (std::vector<std::string>{"autodiscovery_subnet:10.0.0.0/29"}));
}

TEST(MetricValidation, Messages) {
  // Returns the error text, or an empty string for a valid config. The empty profiles map in the
  // init config stands in for the default folder, which this test does not set up.
  auto validate = [](const std::string& yaml) {
    auto cfg = NewCheckConfig("ip_address: 1.2.3.4\n" + yaml, "profiles: {}");
    return cfg ? std::string() : cfg.error().message();
  };
  // Searches for a part of the message, because the printed metric definition follows it.
  EXPECT_NE(validate("metrics:\n  - symbol: {OID: 1.2.3}")
                .find("either a table symbol or a scalar symbol must be provided: checkconfig.MetricsConfig{"),
            std::string::npos);
  EXPECT_NE(validate("metrics:\n  - symbols: [{OID: 1.2.3, name: x}]").find("doesn't have a 'metric_tags' section"),
            std::string::npos);
  EXPECT_EQ(validate("metrics:\n  - symbols: [{OID: 1.2.3, name: x}]\n    metric_tags: [{index: 1, tag: i}]"), "");
  EXPECT_NE(validate("metrics:\n  - symbols: [{OID: 1.2.3}]\n    metric_tags: [{index: 1, tag: i}]")
                .find("symbol name missing: name=`` oid=`1.2.3`"),
            std::string::npos);
  // One tag with two faults: the pattern does not compile and `tags` is absent. Validation gathers
  // its messages, so both must be in the same text.
  std::string m = validate(
      "metrics:\n  - symbols: [{OID: 1.2.3, name: x}]\n    metric_tags: [{match: '(', column: {OID: 1.2, name: c}}]");
  EXPECT_NE(m.find("cannot compile `match` (`(`)"), std::string::npos) << m;
  EXPECT_NE(m.find("`tags` mapping must be provided if `match` (`(`) is defined"), std::string::npos) << m;
  m = validate(
      "metrics:\n  - symbols: [{OID: 1.2.3, name: x}]\n    metric_tags:\n      - index_transform: [{start: 3, end: "
      "1}]\n        column: {OID: 1.2, name: c}\n        tag: t");
  // Start 3 with end 1 is refused, while the next case shows that start and end may be equal.
  EXPECT_NE(m.find("transform rule end should be greater than start. Invalid rule: "), std::string::npos) << m;
  EXPECT_EQ(validate("metrics:\n  - symbols: [{OID: 1.2.3, name: x}]\n    metric_tags:\n      - index_transform: "
                     "[{start: 2, end: 2}]\n        column: {OID: 1.2, name: c}\n        tag: t"),
            "");
}

TEST(MetricTags, IndexMappingMatchAndTransform) {
  valuestore::ResultValueStore store;
  // Values are stored by column OID, then by row index, so this is row "1.2" of column "1.9".
  store.ColumnValues["1.9"]["1.2"] = valuestore::ResultValue("", std::string("eth-12"));
  // A floating-point value becomes a whole number in a tag by cutting off the fraction: 3.9 gives
  // "n:3", not "n:4".
  store.ColumnValues["1.8"]["5.1"] = valuestore::ResultValue("", 3.9);
  MetricsConfig m;
  MetricTagConfig port;
  port.Tag = "port";
  port.Index = 2;
  MetricTagConfig beyond;
  beyond.Tag = "nope";
  // Row "5.1" has two parts, so position 3 does not exist and the tag is left out without an
  // error.
  beyond.Index = 3;
  MetricTagConfig mapped;
  mapped.Tag = "state";
  mapped.Index = 2;
  // In row "5.1" the second part is 1 and maps to "up". In "5.7" it is 7, which has no entry, so
  // no state tag appears.
  mapped.Mapping = {{"1", "up"}};
  m.MetricTags = {port, beyond, mapped};
  EXPECT_EQ(m.GetTags("5.1", store), (std::vector<std::string>{"port:1", "state:up"}));
  EXPECT_EQ(m.GetTags("5.7", store), (std::vector<std::string>{"port:7"}));

  MetricsConfig t;
  MetricTagConfig name;
  name.Column.OID = "1.9";
  name.Column.Name = "ifDescr";
  // On "eth-12" group 1 is "eth" and group 2 is "12". The three templates use the different ways
  // to write a group, and "${1}_x$$" gives "eth_x$".
  name.Match = R"((\w+)-(\d+))";
  name.Tags = {{"name", R"(\1)"}, {"num", "$2"}, {"both", "${1}_x$$"}};
  // Takes positions 1 to 2 of row "5.1.2", which is "1.2", the row under which column "1.9" holds
  // "eth-12".
  name.IndexTransform = {{1, 2}};
  std::vector<MetricTagConfig> tags = {name};
  // Compiles `match` into the element of `tags`. The local `name` keeps no compiled pattern, which
  // is why tags[0] is used below.
  ASSERT_TRUE(ValidateEnrichMetricTags(tags).empty());
  MetricTagConfig num;
  num.Column.OID = "1.8";
  num.Tag = "n";
  t.MetricTags = {tags[0], num};
  auto got = t.GetTags("5.1.2", store);
  // Sorted so that the expectation does not depend on the order in which the templates are
  // expanded. `num` adds nothing here, because column "1.8" has no row "5.1.2".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"both:eth_x$", "name:eth", "num:12"}));
  EXPECT_EQ(t.GetTags("5.1", store), (std::vector<std::string>{"n:3"}));  // the transform reaches past the index
  // An end at the top of the range reaches past any index (it once wrapped).
  t.MetricTags[0].IndexTransform = {{0, UINT64_MAX}};
  // Adding 1 to this end would wrap to 0 and make the range look as if it fitted, so the bound has
  // to be compared without that addition.
  EXPECT_EQ(t.GetTags("5.1", store), (std::vector<std::string>{"n:3"}));
}

TEST(OidLists, MergeKeepsFirstSeenOrder) {
  // "b" is already there and "a" comes twice in the input, so one "a" is appended and the existing
  // order stays.
  std::vector<std::string> target = {"b", "c"};
  addOidsIfNotPresent(target, {"a", "b", "a"});
  EXPECT_EQ(target, (std::vector<std::string>{"b", "c", "a"}));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp
