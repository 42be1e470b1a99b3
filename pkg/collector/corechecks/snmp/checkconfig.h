// The resolved configuration of one "snmp" check instance, the metric and
// metric tag definitions, and the device profiles.
//
//   auto cfg = snmp::NewCheckConfig(instanceYaml, initYaml);   // a CheckConfig or why not
//   if (cfg->IsDiscovery()) ... else poll cfg->IPAddress
//   auto device = cfg->CopyWithNewIP("10.0.0.7");               // a discovered device's copy
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/collector/corechecks/snmp/valuestore/valuestore.h"
#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::util {
class YamlNode;
}

namespace kelvane::collector::corechecks::snmp {

using Regexp = std::shared_ptr<const re2::RE2>;

// Validation fills the compiled pattern. Copies of a symbol share it through the Regexp pointer to
// const, so copying a config does not compile it again.
struct SymbolConfig {
  std::string OID;
  std::string Name;
  std::string ExtractValue;
  Regexp ExtractValuePattern;  // compiled by validation
  std::string GoString() const;
};

// Start and End are zero-based positions in the row index, both inclusive. {1, 2} on index "5.1.2"
// yields "1.2". {2, 2} is a valid rule for one position, an End below Start is refused by
// validation, and a range past the end of the index yields no tag.
struct MetricIndexTransform {
  uint64_t Start = 0;
  uint64_t End = 0;
  std::string GoString() const;
};

struct MetricTagConfig {
  std::string Tag;
  // Counts from 1: 2 picks "1" out of row index "5.1". A position past the last part makes no tag.
  uint64_t Index = 0;
  SymbolConfig Column;
  std::string OID;
  std::string Name;  // "symbol"
  std::vector<MetricIndexTransform> IndexTransform;
  // Index value to tag text. A value without an entry makes no tag: with {"1": "up"}, 7 is
  // dropped.
  std::map<std::string, std::string> Mapping;
  std::string Match;
  // Set by ValidateEnrichMetricTags, so a definition built by hand goes through that call before
  // GetTags.
  Regexp pattern;                           // compiled `match`
  // Templates may refer to groups of `match` as \1, $2 or ${1}, and $$ stands for one dollar sign.
  std::map<std::string, std::string> Tags;  // name -> template
  std::string symbolTag;                    // a plain-string entry

  // The tags made from a tag value.
  std::vector<std::string> GetTags(const std::string& value) const;
  std::string GoString() const;
};
using MetricTagConfigList = std::vector<MetricTagConfig>;

struct MetricsConfigOption {
  uint64_t Placement = 0;
  std::string MetricSuffix;
};

struct MetricsConfig {
  SymbolConfig Symbol;
  // The legacy pair is moved to Symbol by normalizeMetrics. Until then IsScalar is false for such
  // an entry.
  std::string OID;   // legacy
  std::string Name;  // legacy
  std::vector<SymbolConfig> Symbols;
  MetricTagConfigList MetricTags;
  std::string ForcedType;
  MetricsConfigOption Options;

  // Needs both parts. A symbol with an OID but no name is neither scalar nor column, and
  // validation refuses it.
  bool IsScalar() const { return !Symbol.OID.empty() && !Symbol.Name.empty(); }
  bool IsColumn() const { return !Symbols.empty(); }
  // The tags of one row (full index such as "2" or "1.3.10").
  std::vector<std::string> GetTags(const std::string& fullIndex, const valuestore::ResultValueStore& store) const;
  std::vector<std::string> GetSymbolTags() const;
  std::string GoString() const;
};

void normalizeMetrics(std::vector<MetricsConfig>& metrics);
// Returns the messages found, and an empty list means valid. The argument is not const because
// compiled patterns are stored in it.
std::vector<std::string> validateEnrichMetrics(std::vector<MetricsConfig>& metrics);
std::vector<std::string> ValidateEnrichMetricTags(std::vector<MetricTagConfig>& tags);
std::vector<std::string> parseScalarOids(const std::vector<MetricsConfig>& metrics,
                                         const std::vector<MetricTagConfig>& tags);
std::vector<std::string> parseColumnOids(const std::vector<MetricsConfig>& metrics);

struct OidConfig {
  std::vector<std::string> ScalarOids;
  std::vector<std::string> ColumnOids;
  void addScalarOids(const std::vector<std::string>& oids);
  void addColumnOids(const std::vector<std::string>& oids);
  std::string GoString() const;
};
// Appends in first-seen order and skips duplicates, also those within `oids`: {b, c} with {a, b,
// a} becomes {b, c, a}.
void addOidsIfNotPresent(std::vector<std::string>& target, const std::vector<std::string>& oids);

struct deviceMeta {
  std::string Vendor;
};

struct profileDefinition {
  std::vector<MetricsConfig> Metrics;
  std::vector<MetricTagConfig> MetricTags;
  // Base files whose metrics and metric tags are appended after the profile's own. The base's
  // SysObjectIds are not taken over.
  std::vector<std::string> Extends;
  deviceMeta Device;
  std::vector<std::string> SysObjectIds;
};
using profileDefinitionMap = std::map<std::string, std::shared_ptr<const profileDefinition>>;

struct profileConfig {
  std::string DefinitionFile;
  std::optional<profileDefinition> Definition;
};
using profileConfigMap = std::map<std::string, profileConfig>;

// The profiles folder: <confd_path>/snmp.d/profiles.
std::string getProfileConfdRoot();
std::string resolveProfileDefinitionPath(const std::string& path);
[[nodiscard]] std::expected<profileDefinition, util::Error> readProfileDefinition(const std::string& path);
// `history` holds the files already extended on the way here, and outside callers start with an
// empty one. Meeting a file again ends the recursion with an error instead of looping.
util::Error recursivelyExpandBaseProfiles(profileDefinition& def, const std::vector<std::string>& extends,
                                          const std::vector<std::string>& history);
profileDefinitionMap loadProfiles(const profileConfigMap& configs);
[[nodiscard]] std::expected<profileConfigMap, util::Error> getDefaultProfilesDefinitionFiles();
[[nodiscard]] std::expected<profileDefinitionMap, util::Error> loadDefaultProfiles();
void ResetDefaultProfilesForTest();
// Among the patterns that match, the most specific wins. Two profiles with the same matching
// pattern are an error, and so is no match.
[[nodiscard]] std::expected<std::string, util::Error> GetProfileForSysObjectID(const profileDefinitionMap& profiles,
                                                                               const std::string& sysObjectID);
[[nodiscard]] std::expected<std::vector<int64_t>, util::Error> getOidPatternSpecificity(const std::string& pattern);
[[nodiscard]] std::expected<std::string, util::Error> getMostSpecificOid(const std::vector<std::string>& oids);

using DeviceDigest = std::string;

struct CheckConfig {
  std::string Name;
  std::string IPAddress;
  // A configured port of 0 also means 161. Values outside 1 to 65535 are refused before they reach
  // this 16-bit field.
  uint16_t Port = 161;
  std::string CommunityString;
  std::string SnmpVersion;
  // Zero in the YAML keeps this default, as it does for Retries. A negative value is an error.
  int64_t Timeout = 2;
  int64_t Retries = 3;
  std::string User;
  std::string AuthProtocol;
  std::string AuthKey;
  std::string PrivProtocol;
  std::string PrivKey;
  std::string ContextName;
  OidConfig oidConfig;
  std::vector<MetricsConfig> Metrics;
  std::vector<MetricTagConfig> MetricTags;
  int64_t OidBatchSize = 5;
  uint32_t BulkMaxRepetitions = 10;
  // Shared and read-only, so device copies point to one map. It may be null, which DeviceCheck
  // treats as no profiles.
  std::shared_ptr<const profileDefinitionMap> Profiles;
  std::vector<std::string> ProfileTags;
  std::string Profile;
  std::shared_ptr<const profileDefinition> ProfileDef;
  std::vector<std::string> ExtraTags;
  std::vector<std::string> InstanceTags;
  bool CollectDeviceMetadata = true;
  bool UseDeviceIDAsHostname = false;
  std::string DeviceID;
  std::vector<std::string> DeviceIDTags;
  std::string ResolvedSubnetName;
  std::string Namespace;
  // Turned off when the instance has metrics of its own or global metrics apply. DeviceCheck
  // clears it once it has read the device's sysObjectID.
  bool AutodetectProfile = false;
  std::chrono::seconds MinCollectionInterval{40};
  std::string Network;
  int64_t DiscoveryWorkers = 5;
  int64_t Workers = 5;
  int64_t DiscoveryInterval = 3600;
  // An ordered set, so the order in which the YAML lists the addresses does not change the digest.
  std::set<std::string> IgnoredIPAddresses;
  int64_t DiscoveryAllowedFailures = 3;

  // Changes this object in place, adding the profile's metrics and tags. Returns an error when the
  // profile is unknown.
  util::Error RefreshWithProfile(const std::string& profile);
  void UpdateDeviceIDAndTags();
  std::vector<std::string> GetStaticTags() const;
  std::vector<std::string> GetNetworkTags() const;
  DeviceDigest GetDeviceDigest(const std::string& address) const;  // DeviceDigest
  bool IsDiscovery() const { return !Network.empty(); }
  bool IsIPIgnored(const std::string& canonicalAddress) const;
  CheckConfig Copy() const;
  // The copy gets its own DeviceID and an empty ignored list. Refreshing it with a profile leaves
  // this config as it was.
  CheckConfig CopyWithNewIP(const std::string& address) const;
  std::string ToString() const;

  void addUptimeMetric();
  std::string getResolvedSubnetName() const;
};

[[nodiscard]] std::expected<CheckConfig, util::Error> NewCheckConfig(std::string_view instance,
                                                                     std::string_view initConfig);

}  // namespace kelvane::collector::corechecks::snmp
