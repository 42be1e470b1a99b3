// The `snmp_traps_config` section of the agent configuration.
//
//   auto cfg = traps::ReadConfig(config::Global());
//   if (!cfg) ...                         // e.g. no community strings
//   cfg->Addr();                          // "localhost:162"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::snmp::traps {

struct Config {
  uint16_t Port = 0;
  std::vector<std::string> CommunityStrings;
  std::string BindHost;
  int64_t StopTimeout = 0;  // seconds

  template <class F>
  void DecodeFields(F& f) {
    f("port", Port);
    f("community_strings", CommunityStrings);
    f("bind_host", BindHost);
    f("stop_timeout", StopTimeout);
  }

  // "<bind_host>:<port>".
  std::string Addr() const;
  // The settings without the community strings (they are secrets).
  std::string ToString() const;
};

// Decodes `snmp_traps_config` and fills in the defaults (port 162, the
// agent's bind host, a 5-second stop timeout). An empty
// `community_strings`, a port outside 16 bits and a negative stop timeout
// are errors.
[[nodiscard]] std::expected<Config, util::Error> ReadConfig(::kelvane::config::Config& cfg);

}  // namespace kelvane::snmp::traps
