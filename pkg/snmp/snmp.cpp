/*
 * Loads the `snmp_listener` section into a ListenerConfig and turns each subnet entry into the
 * values used to probe it. NewListenerConfig decodes the section, checks each entry and then fills
 * unset fields from legacy keys, listener-wide values and fixed defaults. Digest and
 * BuildSNMPParams read those fields without filling anything in, so an entry taken from the
 * settings has to pass through NewListenerConfig first.
 */
#include "pkg/snmp/snmp.h"

#include <algorithm>

#include "pkg/cascara/decode.h"
#include "pkg/config/keys.h"
#include "pkg/util/fnv.h"
#include "pkg/util/strfmt.h"

namespace kelvane::snmp {
namespace snmplib = collector::corechecks::snmp::snmplib;
namespace {

// The order of the arguments is the order of precedence; the result is empty when all of them are.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

// The cast to unsigned char is needed because std::tolower is undefined for the negative values a
// plain char may hold.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A list where a map is wanted becomes a map of each element to true.
std::expected<cascara::Value, util::Error> ListToMap(const cascara::Value& from, cascara::TargetKind to) {
  // Values bound for other kinds of target pass through untouched, so `configs` and `tags` remain
  // lists.
  if (to != cascara::TargetKind::Map) return from;
  cascara::Map m;
  if (const auto* l = from.list()) {
    for (const auto& e : *l) m[e.String()] = cascara::Value(true);
    return cascara::Value(std::move(m));
  }
  if (const auto* s = from.strings()) {
    for (const auto& e : *s) m[e] = cascara::Value(true);
    return cascara::Value(std::move(m));
  }
  return from;
}

}  // namespace

// Stops at the first bad entry and returns its error, so a caller gets either a wholly checked
// ListenerConfig or none. Credentials are not checked here; an entry with neither community nor
// user is refused later by BuildSNMPParams.
std::expected<ListenerConfig, util::Error> NewListenerConfig() {
  ListenerConfig lc;
  auto& cfg = config::Global();
  if (auto err = cfg.UnmarshalKey("snmp_listener", lc, {cascara::DecodeHook(ListToMap)})) return std::unexpected(err);
  // The current key wins when both are set: 2 with a legacy 5 stays 2, while 0 or absent with a
  // legacy 5 becomes 5.
  if (lc.AllowedFailures == 0 && lc.AllowedFailuresLegacy != 0) lc.AllowedFailures = lc.AllowedFailuresLegacy;
  for (size_t i = 0; i < lc.Configs.size(); ++i) {
    Config& c = lc.Configs[i];
    // A port outside 16 bits is refused by the decoder already.
    if (c.Timeout < 0) {
      return std::unexpected(util::Errorf("snmp_listener configs[%d]: `timeout` must not be negative, but got: %d", i,
                                          c.Timeout));
    }
    if (c.Retries < 0) {
      return std::unexpected(util::Errorf("snmp_listener configs[%d]: `retries` must not be negative, but got: %d", i,
                                          c.Retries));
    }
    if (!snmplib::IsHexEngineID(c.ContextEngineID)) {
      return std::unexpected(util::Errorf(
          "snmp_listener configs[%d]: `context_engine_id` must be an even number of hexadecimal digits", i));
    }
    // Zero counts as unset for these three, so an explicit `retries: 0` also ends up as 3. The
    // negative checks come first and see the configured numbers.
    if (c.Port == 0) c.Port = 161;
    if (c.Timeout == 0) c.Timeout = 5;
    if (c.Retries == 0) c.Retries = 3;
    // The optional keeps an explicit false apart from an absent key, so a subnet can switch off
    // what the listener has on.
    c.CollectDeviceMetadata = c.CollectDeviceMetadataConfig.value_or(lc.CollectDeviceMetadata);
    c.UseDeviceIDAsHostname = c.UseDeviceIDAsHostnameConfig.value_or(lc.UseDeviceISAsHostname);
    if (c.Loader.empty()) c.Loader = lc.Loader;
    if (c.MinCollectionInterval == 0) c.MinCollectionInterval = lc.MinCollectionInterval;
    // The subnet's own namespace comes first, then the listener's, then the global one.
    c.Namespace = firstNonEmpty({c.Namespace, lc.Namespace, cfg.GetString("network_devices.namespace")});
    if (c.Community.empty()) c.Community = c.CommunityLegacy;
    if (c.AuthKey.empty()) c.AuthKey = c.AuthKeyLegacy;
    if (c.AuthProtocol.empty()) c.AuthProtocol = c.AuthProtocolLegacy;
    if (c.PrivKey.empty()) c.PrivKey = c.PrivKeyLegacy;
    if (c.PrivProtocol.empty()) c.PrivProtocol = c.PrivProtocolLegacy;
    if (c.Network.empty()) c.Network = c.NetworkLegacy;
    if (c.Version.empty()) c.Version = c.VersionLegacy;
  }
  return lc;
}

// Timeout, Retries and Tags are among the fields left out, so changing them keeps the digest.
// Changing the fields hashed here, or their order, gives a device a new digest and so a new key
// wherever the digest is part of one.
std::string Config::Digest(const std::string& address) const {
  util::Fnv1Hash64 h;
  h.Write(address);
  h.Write(std::to_string(Port));
  for (const auto* s : {&Version, &Community, &User, &AuthKey, &AuthProtocol, &PrivKey, &PrivProtocol, &ContextEngineID,
                        &ContextName, &Loader, &Namespace}) {
    h.Write(*s);
  }
  for (const auto& [ip, _] : IgnoredIPAddresses) h.Write(ip);  // a std::map is in ascending byte order
  return util::Sprintf("%x", h.Sum64());
}

std::expected<snmplib::ClientParams, util::Error> Config::BuildSNMPParams(const std::string& address) const {
  if (Community.empty() && User.empty()) return std::unexpected(util::Error("No authentication mechanism specified"));
  snmplib::ClientParams p;
  // An empty Version is inferred from the credentials. The community is looked at before the user,
  // so an entry with both becomes V2c, not V3.
  if (Version == "1") {
    p.version = snmplib::Version::V1;
  } else if (Version == "2" || (Version.empty() && !Community.empty())) {
    p.version = snmplib::Version::V2c;
  } else if (Version == "3" || (Version.empty() && !User.empty())) {
    p.version = snmplib::Version::V3;
  } else {
    return std::unexpected(util::Errorf("SNMP version not supported: %s", Version));
  }
  const std::string auth = Lower(AuthProtocol);
  if (auth.empty()) {
    p.authProtocol = snmplib::AuthProtocol::None;
  } else if (auth == "md5") {
    p.authProtocol = snmplib::AuthProtocol::MD5;
  } else if (auth == "sha") {
    p.authProtocol = snmplib::AuthProtocol::SHA;
  } else {
    // Errors quote the configured spelling, while matching uses the lowercased copy, so "SHA" and
    // "sha" are equal.
    return std::unexpected(util::Errorf("Unsupported authentication protocol: %s", AuthProtocol));
  }
  const std::string priv = Lower(PrivProtocol);
  if (priv.empty()) {
    p.privProtocol = snmplib::PrivProtocol::None;
  } else if (auto pp = snmplib::GetPrivProtocol(priv)) {
    p.privProtocol = *pp;
  } else {
    return std::unexpected(util::Errorf("Unsupported privacy protocol: %s", PrivProtocol));
  }
  // The level follows from which keys are set, not from the protocols: AuthKey "k" without a
  // PrivKey gives kAuthNoPriv.
  p.msgFlags = !PrivKey.empty() ? snmplib::kAuthPriv : !AuthKey.empty() ? snmplib::kAuthNoPriv : snmplib::kNoAuthNoPriv;
  p.target = address;
  p.port = Port;
  p.community = Community;
  p.timeoutSeconds = Timeout;
  p.retries = Retries;
  p.contextEngineID = ContextEngineID;
  p.contextName = ContextName;
  p.user = User;
  p.authKey = AuthKey;
  p.privKey = PrivKey;
  return p;
}

}  // namespace kelvane::snmp
