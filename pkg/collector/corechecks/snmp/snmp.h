// The "snmp" check: polls one device (`ip_address`) or every device its
// subnet discovery finds (`network_address`) over SNMP v1, v2c or v3.
//
//   snmp::Register();   // the core-check catalog entry "snmp"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::snmp {

inline constexpr char kCheckName[] = "snmp";

check::CheckPtr NewSNMPCheck();
// Stores the factory under "snmp". The SNMP library is not touched until
// an instance first opens a session.
void Register();

}  // namespace kelvane::collector::corechecks::snmp
