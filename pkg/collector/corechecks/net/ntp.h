// The "ntp" check: the median clock offset against a set of NTP servers
// ("ntp.offset", in seconds) and the service check "ntp.in_sync" (OK within
// `offset_threshold`, CRITICAL beyond, UNKNOWN when no server answered).
// The last offset is also published as the expvar "ntpOffset" and the
// telemetry gauge "check__ntp_offset".
//
//   net::Register();  // the catalog entry "ntp"; publishes "ntpOffset" (0)
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::net {

inline constexpr char kNTPCheckName[] = "ntp";

check::CheckPtr NewNTPCheck();
// Stores the factory under "ntp" and publishes the offset's values.
void Register();
// The offset last measured by any NTP check of the process (0 before).
double PublishedNTPOffset();

}  // namespace kelvane::collector::corechecks::net
