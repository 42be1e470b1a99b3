// The "uptime" host check: seconds since the system started
// ("system.uptime").
//
//   uptime::Register();  // the catalog entry "uptime"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::uptime {

inline constexpr char kCheckName[] = "uptime";

check::CheckPtr New();
void Register();

}  // namespace kelvane::collector::corechecks::system::uptime
