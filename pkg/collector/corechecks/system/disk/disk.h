// The "io" host check: throughput, operation rates, queue length and
// latencies of each local fixed disk ("system.io.*", tagged "device:").
// Options come from init_config: device_exclude_re (formerly
// device_blacklist_re) and lowercase_device_tag.
//
//   disk::Register();  // the catalog entry "io"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::disk {

inline constexpr char kCheckName[] = "io";

check::CheckPtr New();
void Register();

}  // namespace kelvane::collector::corechecks::system::disk
