// The SNMP listener ("snmp"): walks the subnets of `snmp_listener.configs`,
// asks each address for its sysObjectID, and announces every device that
// answers as a service for "snmp" templates (%%host%% the address, %%port%%
// the SNMP port, %%extra_*%% the subnet's settings). A device is withdrawn
// after `discovery_allowed_failures` failed checks; the devices of each
// subnet are kept in the persistent cache "snmp:<digest>".
//
//   listeners::RegisterSNMPListener();    // the catalog entry "snmp"
#pragma once

#include <expected>

#include "pkg/autodiscovery/listeners/service.h"

namespace kelvane::snmp {
struct Config;
}

namespace kelvane::listeners {

// The service of one device of a subnet (exposed for tests).
ServicePtr NewSNMPService(std::string adIdentifier, std::string entityID, std::string deviceIP,
                          const snmp::Config& config);

std::expected<ServiceListenerPtr, util::Error> NewSNMPListener();
void RegisterSNMPListener();

}  // namespace kelvane::listeners
