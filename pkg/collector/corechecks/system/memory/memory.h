// The "memory" host check: physical memory ("system.mem.*"), the swap space
// ("system.swap.*"), the commit charge against its limit, as the paging
// file ("system.mem.pagefile.*"), and the cache, committed and pool sizes,
// in mebibytes and fractions.
//
//   memory::Register();  // the catalog entry "memory"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::memory {

inline constexpr char kCheckName[] = "memory";

check::CheckPtr New();
void Register();

}  // namespace kelvane::collector::corechecks::system::memory
