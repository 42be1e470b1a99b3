/*
 * Reads the trap settings from the agent configuration, checks them, fills in defaults and formats
 * them as an address or for display.
 */
#include "pkg/snmp/traps/config.h"

#include "pkg/config/derived.h"
#include "pkg/util/strfmt.h"

namespace kelvane::snmp::traps {

std::string Config::Addr() const { return util::Sprintf("%s:%d", BindHost, Port); }

std::string Config::ToString() const {
  // Gives only the number of community strings, so the result can be shown without revealing them.
  return util::Sprintf("{Port:%d CommunityStrings:(%d hidden) BindHost:%s StopTimeout:%d}", Port,
                       CommunityStrings.size(), BindHost, StopTimeout);
}

std::expected<Config, util::Error> ReadConfig(::kelvane::config::Config& cfg) {
  Config c;
  if (util::Error err = cfg.UnmarshalKey("snmp_traps_config", c)) return std::unexpected(err);
  if (c.CommunityStrings.empty()) {
    return std::unexpected(util::Error("`community_strings` is required and must be non-empty"));
  }
  // A port outside 16 bits is refused by the decoder already.
  if (c.StopTimeout < 0) {
    return std::unexpected(util::Errorf("`stop_timeout` must not be negative, but got: %d", c.StopTimeout));
  }
  // Zero and empty mean unset: a port or timeout written as 0 gets the default too, so a zero
  // timeout cannot be configured.
  if (c.Port == 0) c.Port = 162;
  if (c.BindHost.empty()) c.BindHost = ::kelvane::config::GetBindHost(cfg);
  if (c.StopTimeout == 0) c.StopTimeout = 5;
  return c;
}

}  // namespace kelvane::snmp::traps
