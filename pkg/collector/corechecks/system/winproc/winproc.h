// The "winproc" host check: the number of processes ("system.proc.count")
// and the processor queue length ("system.proc.queue_length").
//
//   winproc::Register();  // the catalog entry "winproc"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::winproc {

inline constexpr char kCheckName[] = "winproc";

check::CheckPtr New();
void Register();

}  // namespace kelvane::collector::corechecks::system::winproc
