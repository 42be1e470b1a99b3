/*
 * Turns the instance and init YAML of an SNMP check into one validated CheckConfig. Both documents
 * are first decoded into plain structs in which zero, empty or an absent optional means "not set";
 * NewCheckConfig then settles each option, mostly from instance over init over built-in default,
 * gathers the OIDs to fetch, applies a profile and derives the device ID and tags. The remaining
 * methods derive tags, a digest or per-address copies from the finished object. DeviceID and
 * DeviceIDTags depend on Namespace and IPAddress and have to be rebuilt whenever either changes.
 */
#include "pkg/collector/corechecks/snmp/checkconfig.h"

#include <algorithm>

#include "pkg/collector/corechecks/snmp/yamldecode.h"
#include "pkg/config/keys.h"
#include "pkg/snmp/subnet/subnet.h"
#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::snmp {
namespace {
namespace subnet = ::kelvane::snmp::subnet;

constexpr const char* kUptimeOID = "1.3.6.1.2.1.1.3.0";

// Added to the scalar OIDs only when device metadata is collected. The static local is built once,
// on first use.
const std::vector<std::string>& MetadataScalarOids() {
  static const std::vector<std::string> v = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0"};
  return v;
}

// The column counterpart: these OIDs carry no row index, unlike the scalar ones, which end in
// ".0".
const std::vector<std::string>& MetadataColumnOids() {
  static const std::vector<std::string> v = {"1.3.6.1.2.1.31.1.1.1.1", "1.3.6.1.2.1.31.1.1.1.18",
                                             "1.3.6.1.2.1.2.2.1.2",    "1.3.6.1.2.1.2.2.1.6",
                                             "1.3.6.1.2.1.2.2.1.7",    "1.3.6.1.2.1.2.2.1.8"};
  return v;
}

// The optionals keep "absent" apart from a given value: without `profiles` the default profiles
// are loaded, whereas an empty map replaces them with none, and an explicit `false` differs from
// no setting.
struct InitConfig {
  std::optional<profileConfigMap> profiles;
  std::vector<MetricsConfig> globalMetrics;
  int64_t oidBatchSize = 0;
  int64_t bulkMaxRepetitions = 0;
  std::optional<bool> collectDeviceMetadata;
  std::optional<bool> useDeviceIDAsHostname;
  int64_t minCollectionInterval = 0;
  std::string ns;
};

// An empty document is valid and leaves the defaults in place. Decoding stops at the first error,
// with `c` possibly half filled, so a caller must drop it on failure.
util::Error DecodeInit(const util::YamlNode& doc, InitConfig* c) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return yamldecode::UnmarshalError(doc, "checkconfig.InitConfig");
  if (const auto* p = doc.Find("profiles"); p && !p->IsNull()) {
    if (!p->IsMap()) return yamldecode::UnmarshalError(*p, "checkconfig.profileConfigMap");
    profileConfigMap m;
    for (const auto& e : p->entries()) {
      profileConfig pc;
      // A profile key with no value is kept as an entry with neither file nor definition, instead
      // of being skipped.
      if (!e.value.IsNull()) {
        if (!e.value.IsMap()) return yamldecode::UnmarshalError(e.value, "checkconfig.profileConfig");
        if (auto err = yamldecode::Text(e.value, "definition_file", &pc.DefinitionFile)) return err;
        if (const auto* d = e.value.Find("definition"); d && !d->IsNull()) {
          profileDefinition def;
          if (auto err = yamldecode::ProfileDefinition(*d, &def)) return err;
          pc.Definition = std::move(def);
        }
      }
      m[e.key.KeyText()] = std::move(pc);
    }
    // Set only when the whole map has decoded, which also makes `profiles` present when the map is
    // empty.
    c->profiles = std::move(m);
  }
  if (auto err = yamldecode::Metrics(doc, "global_metrics", &c->globalMetrics)) return err;
  if (auto err = yamldecode::Number(doc, "oid_batch_size", &c->oidBatchSize)) return err;
  if (auto err = yamldecode::Number(doc, "bulk_max_repetitions", &c->bulkMaxRepetitions)) return err;
  if (auto err = yamldecode::Boolean(doc, "collect_device_metadata", &c->collectDeviceMetadata)) return err;
  if (auto err = yamldecode::Boolean(doc, "use_device_id_as_hostname", &c->useDeviceIDAsHostname)) return err;
  if (auto err = yamldecode::Int(doc, "min_collection_interval", &c->minCollectionInterval)) return err;
  return yamldecode::Text(doc, "namespace", &c->ns);
}

// Numbers start at 0 and texts empty, which NewCheckConfig reads as "use the next source".
// `useGlobalMetrics` starts as true, so an instance has to opt out of the global metrics.
struct InstanceConfig {
  std::string name, ipAddress, communityString, snmpVersion, user, authProtocol, authKey, privProtocol, privKey,
      contextName, profile, extraTags, networkAddress, ns;
  int64_t port = 0, timeout = 0, retries = 0, oidBatchSize = 0, bulkMaxRepetitions = 0, minCollectionInterval = 0,
          extraMinCollectionInterval = 0, discoveryInterval = 0, discoveryAllowedFailures = 0, discoveryWorkers = 0,
          workers = 0;
  std::vector<MetricsConfig> metrics;
  std::vector<MetricTagConfig> metricTags;
  bool useGlobalMetrics = true;
  std::optional<bool> collectDeviceMetadata, useDeviceIDAsHostname;
  std::vector<std::string> tags, ignoredIPAddresses;
};

// Same contract as DecodeInit: a null document is accepted, and the first error ends decoding.
util::Error DecodeInstance(const util::YamlNode& doc, InstanceConfig* c) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return yamldecode::UnmarshalError(doc, "checkconfig.InstanceConfig");
  using namespace yamldecode;
  // Options of one type share a loop over key and target field. A new text option needs a field
  // and a pair here; numbers go in the loop whose decoder fits them.
  for (auto [key, field] :
       {std::pair{"name", &c->name}, std::pair{"ip_address", &c->ipAddress},
        std::pair{"community_string", &c->communityString}, std::pair{"snmp_version", &c->snmpVersion},
        std::pair{"user", &c->user}, std::pair{"authProtocol", &c->authProtocol}, std::pair{"authKey", &c->authKey},
        std::pair{"privProtocol", &c->privProtocol}, std::pair{"privKey", &c->privKey},
        std::pair{"context_name", &c->contextName}, std::pair{"profile", &c->profile},
        std::pair{"extra_tags", &c->extraTags}, std::pair{"network_address", &c->networkAddress},
        std::pair{"namespace", &c->ns}}) {
    if (auto err = Text(doc, key, field)) return err;
  }
  for (auto [key, field] :
       {std::pair{"port", &c->port}, std::pair{"timeout", &c->timeout}, std::pair{"retries", &c->retries},
        std::pair{"oid_batch_size", &c->oidBatchSize}, std::pair{"bulk_max_repetitions", &c->bulkMaxRepetitions},
        std::pair{"extra_min_collection_interval", &c->extraMinCollectionInterval}}) {
    if (auto err = Number(doc, key, field)) return err;
  }
  for (auto [key, field] : {std::pair{"min_collection_interval", &c->minCollectionInterval},
                            std::pair{"discovery_interval", &c->discoveryInterval},
                            std::pair{"discovery_allowed_failures", &c->discoveryAllowedFailures},
                            std::pair{"discovery_workers", &c->discoveryWorkers}, std::pair{"workers", &c->workers}}) {
    if (auto err = Int(doc, key, field)) return err;
  }
  if (auto err = Metrics(doc, "metrics", &c->metrics)) return err;
  if (auto err = MetricTags(doc, "metric_tags", &c->metricTags)) return err;
  if (auto err = Bool(doc, "use_global_metrics", &c->useGlobalMetrics)) return err;
  if (auto err = Boolean(doc, "collect_device_metadata", &c->collectDeviceMetadata)) return err;
  if (auto err = Boolean(doc, "use_device_id_as_hostname", &c->useDeviceIDAsHostname)) return err;
  if (auto err = Texts(doc, "tags", &c->tags)) return err;
  return Texts(doc, "ignored_ip_addresses", &c->ignoredIPAddresses);
}

// Puts the separator before each element but the first, so an empty list gives an empty string and
// one element comes back unchanged.
std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

// The order of the steps matters: metrics are merged before they are normalized and searched for
// OIDs, profiles are loaded before one is applied, and the uptime metric comes last. An error at
// any step returns no config at all, so the partly filled `c` never gets out.
std::expected<CheckConfig, util::Error> NewCheckConfig(std::string_view instance, std::string_view initConfig) {
  InstanceConfig inst;
  InitConfig init;
  {
    auto initDoc = util::ParseYaml(initConfig);
    if (!initDoc) return std::unexpected(initDoc.error());
    if (auto err = DecodeInit(*initDoc, &init)) return std::unexpected(err);
    auto instDoc = util::ParseYaml(instance);
    if (!instDoc) return std::unexpected(instDoc.error());
    if (auto err = DecodeInstance(*instDoc, &inst)) return std::unexpected(err);
  }
  CheckConfig c;
  c.Name = inst.name;
  c.SnmpVersion = inst.snmpVersion;
  c.IPAddress = inst.ipAddress;
  c.Port = static_cast<uint16_t>(inst.port);
  c.Network = inst.networkAddress;
  // Exactly one of the two must be set: an address describes a single device, a network a range to
  // discover.
  if (c.IPAddress.empty() && c.Network.empty()) {
    return std::unexpected(util::Error("`ip_address` or `network` config must be provided"));
  }
  if (!c.IPAddress.empty() && !c.Network.empty()) {
    return std::unexpected(util::Error("`ip_address` and `network` cannot be used at the same time"));
  }
  if (!c.Network.empty()) {
    // Parsed only to reject bad text; `Network` keeps the spelling of the configuration, which
    // later appears in tags.
    if (auto network = subnet::ParseCIDR(c.Network); !network) {
      return std::unexpected(util::Errorf("couldn't parse SNMP network: %s", network.error()));
    }
  }
  // The nested optionals let an instance's explicit `false` win over `true` in the init config.
  // Metadata is on and the hostname option off when neither document says anything.
  c.CollectDeviceMetadata = inst.collectDeviceMetadata.value_or(init.collectDeviceMetadata.value_or(true));
  c.UseDeviceIDAsHostname = inst.useDeviceIDAsHostname.value_or(init.useDeviceIDAsHostname.value_or(false));
  if (!inst.extraTags.empty()) {
    size_t start = 0;
    // Splits on commas without trimming or dropping empty pieces: "a,,b" gives "a", "" and "b".
    // The test around the loop keeps an empty setting from adding one empty tag.
    while (true) {
      size_t p = inst.extraTags.find(',', start);
      c.ExtraTags.push_back(inst.extraTags.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  // Here and for the following options 0 stands for "not set", so it can't be used to turn one of
  // them off.
  c.DiscoveryWorkers = inst.discoveryWorkers == 0 ? 5 : inst.discoveryWorkers;
  c.Workers = inst.workers == 0 ? 5 : inst.workers;
  c.DiscoveryAllowedFailures = inst.discoveryAllowedFailures == 0 ? 3 : inst.discoveryAllowedFailures;
  c.DiscoveryInterval = inst.discoveryInterval == 0 ? 3600 : inst.discoveryInterval;
  c.IgnoredIPAddresses = {inst.ignoredIPAddresses.begin(), inst.ignoredIPAddresses.end()};
  // The port is kept in 16 bits: a value outside them would silently
  // become another port.
  if (inst.port < 0 || inst.port > 65535) {
    return std::unexpected(util::Errorf("`port` must be between 1 and 65535, but got: %d", inst.port));
  }
  if (inst.timeout < 0) return std::unexpected(util::Errorf("`timeout` must not be negative, but got: %d", inst.timeout));
  if (inst.retries < 0) return std::unexpected(util::Errorf("`retries` must not be negative, but got: %d", inst.retries));
  // Has to follow the range check: 65536 cut to 16 bits is 0 and would otherwise quietly turn into
  // the default port 161.
  if (c.Port == 0) c.Port = 161;
  c.Retries = inst.retries == 0 ? 3 : inst.retries;
  c.Timeout = inst.timeout == 0 ? 2 : inst.timeout;
  // The first nonzero value wins: extra 0, instance 15 and init 60 give 15. A negative value
  // counts as set, so it is chosen here and then rejected below instead of falling through to the
  // default of 40.
  int64_t interval = inst.extraMinCollectionInterval != 0 ? inst.extraMinCollectionInterval
                     : inst.minCollectionInterval != 0    ? inst.minCollectionInterval
                                                          : init.minCollectionInterval;
  if (interval == 0) interval = 40;
  if (interval < 0) {
    return std::unexpected(util::Errorf("min collection interval must be > 0, but got: %v",
                                        std::chrono::duration<double>(interval).count()));
  }
  c.MinCollectionInterval = std::chrono::seconds(interval);
  c.CommunityString = inst.communityString;
  c.User = inst.user;
  c.AuthProtocol = inst.authProtocol;
  c.AuthKey = inst.authKey;
  c.PrivProtocol = inst.privProtocol;
  c.PrivKey = inst.privKey;
  c.ContextName = inst.contextName;
  c.Metrics = std::move(inst.metrics);
  c.OidBatchSize = inst.oidBatchSize != 0 ? inst.oidBatchSize : init.oidBatchSize != 0 ? init.oidBatchSize : 5;
  int64_t bulk = inst.bulkMaxRepetitions != 0   ? inst.bulkMaxRepetitions
                 : init.bulkMaxRepetitions != 0 ? init.bulkMaxRepetitions
                                                : 10;
  // Zero has already been replaced, so only negative values fail here. The test must come before
  // the cast, which would turn -1 into 4294967295.
  if (bulk < 1) {
    return std::unexpected(util::Errorf("bulk max repetition must be a positive integer. Invalid value: %d", bulk));
  }
  c.BulkMaxRepetitions = static_cast<uint32_t>(bulk);
  // The agent-wide setting is the last source. The namespace is part of the device ID and the
  // tags, so an empty one is refused.
  c.Namespace = !inst.ns.empty()   ? inst.ns
                : !init.ns.empty() ? init.ns
                                   : config::Global().GetString("network_devices.namespace");
  if (c.Namespace.empty()) return std::unexpected(util::Error("namespace cannot be empty"));
  // Global metrics go after the instance's own. They are merged before normalizing and validating
  // so that both kinds pass through the same steps.
  if (inst.useGlobalMetrics) c.Metrics.insert(c.Metrics.end(), init.globalMetrics.begin(), init.globalMetrics.end());
  normalizeMetrics(c.Metrics);
  c.InstanceTags = std::move(inst.tags);
  c.MetricTags = std::move(inst.metricTags);
  c.oidConfig.addScalarOids(parseScalarOids(c.Metrics, c.MetricTags));
  c.oidConfig.addColumnOids(parseColumnOids(c.Metrics));
  if (c.CollectDeviceMetadata) {
    c.oidConfig.addScalarOids(MetadataScalarOids());
    c.oidConfig.addColumnOids(MetadataColumnOids());
  }
  // Profiles from the init config replace the default ones; the two sets aren't combined. Failing
  // to load the defaults is fatal.
  if (!init.profiles) {
    auto profiles = loadDefaultProfiles();
    if (!profiles) return std::unexpected(util::Errorf("failed to load default profiles: %s", profiles.error()));
    c.Profiles = std::make_shared<const profileDefinitionMap>(std::move(*profiles));
  } else {
    c.Profiles = std::make_shared<const profileDefinitionMap>(loadProfiles(*init.profiles));
  }
  // Both lists of errors are collected before returning, so a user sees the metric and the tag
  // mistakes in one message.
  auto errors = validateEnrichMetrics(c.Metrics);
  auto tagErrors = ValidateEnrichMetricTags(c.MetricTags);
  errors.insert(errors.end(), tagErrors.begin(), tagErrors.end());
  if (!errors.empty()) return std::unexpected(util::Errorf("validation errors: %s", Join(errors, "\n")));
  // Must be decided after the global metrics are merged and before addUptimeMetric, which adds a
  // metric to each config and would make this false every time. A single global metric in use is
  // thus enough to switch autodetection off.
  c.AutodetectProfile = inst.profile.empty() && c.Metrics.empty();
  if (!inst.profile.empty()) {
    if (auto err = c.RefreshWithProfile(inst.profile)) {
      return std::unexpected(util::Errorf("failed to refresh with profile `%s`: %s", inst.profile, err));
    }
  }
  c.UpdateDeviceIDAndTags();
  c.ResolvedSubnetName = c.getResolvedSubnetName();
  c.addUptimeMetric();
  return c;
}

// Adds the metric and also its OID, as the value has to be fetched before it can be reported.
// There is no check for an earlier call, so a second one would add the metric twice.
void CheckConfig::addUptimeMetric() {
  MetricsConfig m;
  m.Symbol.OID = kUptimeOID;
  m.Symbol.Name = "sysUpTimeInstance";
  Metrics.push_back(std::move(m));
  oidConfig.addScalarOids({kUptimeOID});
}

void CheckConfig::UpdateDeviceIDAndTags() {
  DeviceID = Namespace + ":" + IPAddress;
  DeviceIDTags = {"device_namespace:" + Namespace, "snmp_device:" + IPAddress};
  auto kept = util::SortUniqInPlace(std::span(DeviceIDTags));
  // Sorting leaves the unique tags at the front; resizing cuts off whatever remains behind them.
  DeviceIDTags.resize(kept.size());
}

// User-given extra tags come first. The device tag is left out when there is no address, as in a
// network config.
std::vector<std::string> CheckConfig::GetStaticTags() const {
  std::vector<std::string> tags = ExtraTags;
  tags.push_back("device_namespace:" + Namespace);
  if (!IPAddress.empty()) tags.push_back("snmp_device:" + IPAddress);
  return tags;
}

std::vector<std::string> CheckConfig::GetNetworkTags() const {
  if (Network.empty()) return {};
  return {"autodiscovery_subnet:" + Network};
}

std::string CheckConfig::getResolvedSubnetName() const {
  if (!Network.empty()) return Network;
  constexpr std::string_view kPrefix = "autodiscovery_subnet:";
  for (const auto& t : InstanceTags) {
    if (t.starts_with(kPrefix)) return t.substr(kPrefix.size());
  }
  log::Debugf("subnet not found: %s", util::Errorf("subnet not found in tags %v", InstanceTags));
  return {};
}

// Identifies a device by the given address, not by IPAddress, together with the port and login
// settings. The order of the writes is part of the result: changing it, or adding a field, changes
// the digests of existing configs. Copy empties the ignored addresses, which are hashed too, so a
// copy's digest can differ from its source's.
DeviceDigest CheckConfig::GetDeviceDigest(const std::string& address) const {
  util::Fnv1Hash64 h;
  h.Write(address);
  h.Write(std::to_string(Port));
  for (const auto* s :
       {&SnmpVersion, &CommunityString, &User, &AuthKey, &AuthProtocol, &PrivKey, &PrivProtocol, &ContextName}) {
    h.Write(*s);
  }
  for (const auto& ip : IgnoredIPAddresses) h.Write(ip);  // a std::set iterates in ascending byte order
  return util::Sprintf("%x", h.Sum64());
}

// Compares exact text and converts nothing, so the caller has to pass the address in canonical
// form.
bool CheckConfig::IsIPIgnored(const std::string& canonicalAddress) const {
  return IgnoredIPAddresses.contains(canonicalAddress);
}

// Clears the settings that concern discovery, along with the name, since the copy stands for one
// device. The profiles stay shared through a pointer to const data, which keeps copies cheap.
CheckConfig CheckConfig::Copy() const {
  CheckConfig c = *this;
  c.Name.clear();
  c.DiscoveryWorkers = 0;
  c.Workers = 0;
  c.DiscoveryInterval = 0;
  c.IgnoredIPAddresses.clear();
  c.DiscoveryAllowedFailures = 0;
  return c;
}

// The ID and its tags must be rebuilt, or the copy would still carry those of its source.
// `Network` is kept, so a discovered device has both an address and a network and gets the tags of
// both.
CheckConfig CheckConfig::CopyWithNewIP(const std::string& address) const {
  CheckConfig c = Copy();
  c.IPAddress = address;
  c.UpdateDeviceIDAndTags();
  return c;
}

// Community string, authentication key and privacy key are left out on purpose, since this text
// may end up in logs; keep them out when adding fields. Profile tags are written in Go syntax, as
// []string{"a", "b"}, or []string(nil) when there are none.
std::string CheckConfig::ToString() const {
  std::string profileTags = "[]string(nil)";
  if (!ProfileTags.empty()) {
    profileTags = "[]string{";
    for (size_t i = 0; i < ProfileTags.size(); ++i)
      profileTags += (i ? ", " : "") + util::Sprintf("%q", ProfileTags[i]);
    profileTags += "}";
  }
  return util::Sprintf(
      "CheckConfig: IPAddress=`%s`, Port=`%d`, SnmpVersion=`%s`, Timeout=`%d`, Retries=`%d`, User=`%s`, "
      "AuthProtocol=`%s`, PrivProtocol=`%s`, ContextName=`%s`, OidConfig=`%s`, OidBatchSize=`%d`, ProfileTags=`%s`",
      IPAddress, Port, SnmpVersion, Timeout, Retries, User, AuthProtocol, PrivProtocol, ContextName,
      oidConfig.GoString(), OidBatchSize, profileTags);
}

}  // namespace kelvane::collector::corechecks::snmp
