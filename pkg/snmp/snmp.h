// The `snmp_listener` settings: one Config per subnet, the identity digest
// of a device, and the SNMP parameters to probe it.
//
//   auto lc = snmp::NewListenerConfig();            // a ListenerConfig or why not
//   for (auto& c : lc->Configs) {
//     std::string key = "snmp:" + c.Digest(c.Network);
//     auto params = c.BuildSNMPParams("10.0.0.5");  // snmplib::ClientParams or why not
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"
#include "pkg/util/error.h"

namespace kelvane::snmp {

// One entry of `configs`. DecodeFields fills it from the settings, then NewListenerConfig settles
// the defaults in place. A Config built by hand skips that step and keeps Port, Timeout and
// Retries at 0, which BuildSNMPParams passes on as they are.
struct Config {
  std::string Network;
  uint16_t Port = 0;
  std::string Version;
  int64_t Timeout = 0;
  int64_t Retries = 0;
  int64_t OidBatchSize = 0;
  std::string Community;
  std::string User;
  std::string AuthKey;
  std::string AuthProtocol;
  std::string PrivKey;
  std::string PrivProtocol;
  std::string ContextEngineID;
  std::string ContextName;
  // Configured as a map or as a plain list; a list is turned into a map of each address to true
  // while decoding.
  std::map<std::string, bool> IgnoredIPAddresses;
  std::string ADIdentifier;
  std::string Loader;
  // Empty when the key is absent. This is the raw setting; CollectDeviceMetadata below holds the
  // resolved one, which readers should use.
  std::optional<bool> CollectDeviceMetadataConfig;
  bool CollectDeviceMetadata = false;
  // Paired with UseDeviceIDAsHostname in the same way: setting first, resolved value second.
  std::optional<bool> UseDeviceIDAsHostnameConfig;
  bool UseDeviceIDAsHostname = false;
  std::string Namespace;
  std::vector<std::string> Tags;
  uint64_t MinCollectionInterval = 0;
  // Values of the older key spellings. They have their own fields so that the current spelling can
  // win when both are present.
  std::string NetworkLegacy, VersionLegacy, CommunityLegacy, AuthKeyLegacy, AuthProtocolLegacy, PrivKeyLegacy,
      PrivProtocolLegacy;

  // Depends on the fields as they stand, so take it after the defaults are filled in: Port 0 and
  // Port 161 give different input to the hash.
  std::string Digest(const std::string& address) const;
  [[nodiscard]] std::expected<collector::corechecks::snmp::snmplib::ClientParams, util::Error> BuildSNMPParams(
      const std::string& address) const;
  // Compares the text exactly, so the address must be spelled as in the settings. The presence of
  // the key decides, not the bool stored with it.
  bool IsIPIgnored(const std::string& address) const { return IgnoredIPAddresses.contains(address); }

  // The decoder passes a visitor that is called with each key and the member it fills. A new
  // member stays at its default until it is listed here.
  template <class F>
  void DecodeFields(F& f) {
    f("network_address", Network);
    f("port", Port);
    f("snmp_version", Version);
    f("timeout", Timeout);
    f("retries", Retries);
    f("oid_batch_size", OidBatchSize);
    f("community_string", Community);
    f("user", User);
    f("authKey", AuthKey);
    f("authProtocol", AuthProtocol);
    f("privKey", PrivKey);
    f("privProtocol", PrivProtocol);
    f("context_engine_id", ContextEngineID);
    f("context_name", ContextName);
    f("ignored_ip_addresses", IgnoredIPAddresses);
    f("ad_identifier", ADIdentifier);
    f("loader", Loader);
    f("collect_device_metadata", CollectDeviceMetadataConfig);
    f("use_device_id_as_hostname", UseDeviceIDAsHostnameConfig);
    f("namespace", Namespace);
    f("tags", Tags);
    f("min_collection_interval", MinCollectionInterval);
    f("network", NetworkLegacy);
    f("version", VersionLegacy);
    f("community", CommunityLegacy);
    f("authentication_key", AuthKeyLegacy);
    f("authentication_protocol", AuthProtocolLegacy);
    f("privacy_key", PrivKeyLegacy);
    f("privacy_protocol", PrivProtocolLegacy);
  }
};

// The whole `snmp_listener` section. Its Loader, Namespace, MinCollectionInterval and two bools
// serve as fallbacks for subnets that do not set their own.
struct ListenerConfig {
  int64_t Workers = 0;
  int64_t DiscoveryInterval = 0;
  int64_t AllowedFailures = 0;
  std::string Loader;
  // On unless the section says otherwise, unlike the false in Config, which is a placeholder until
  // resolved.
  bool CollectDeviceMetadata = true;
  uint64_t MinCollectionInterval = 0;
  std::string Namespace;
  bool UseDeviceISAsHostname = false;
  std::vector<Config> Configs;
  // Read from `allowed_failures` and consulted only while AllowedFailures is 0.
  int64_t AllowedFailuresLegacy = 0;

  template <class F>
  void DecodeFields(F& f) {
    f("workers", Workers);
    f("discovery_interval", DiscoveryInterval);
    f("discovery_allowed_failures", AllowedFailures);
    f("loader", Loader);
    f("collect_device_metadata", CollectDeviceMetadata);
    f("min_collection_interval", MinCollectionInterval);
    f("namespace", Namespace);
    f("use_device_id_as_hostname", UseDeviceISAsHostname);
    f("configs", Configs);
    f("allowed_failures", AllowedFailuresLegacy);
  }
};

[[nodiscard]] std::expected<ListenerConfig, util::Error> NewListenerConfig();

}  // namespace kelvane::snmp
