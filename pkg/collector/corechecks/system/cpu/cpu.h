// The "cpu" host check: processor times of all processors together, in
// percent ("system.cpu.user", "system.cpu.system", "system.cpu.idle",
// "system.cpu.interrupt", "system.cpu.iowait", "system.cpu.stolen", which
// sum to 100, and "system.cpu.guest", inside user time) and the number of
// logical processors.
//
//   cpu::Register();                 // the catalog entry "cpu"
//   check::CheckPtr c = cpu::New();  // what the catalog's factory returns
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::cpu {

inline constexpr char kCheckName[] = "cpu";

// A new, unconfigured check.
check::CheckPtr New();
// Stores the factory in the core-check catalog under "cpu".
void Register();

}  // namespace kelvane::collector::corechecks::system::cpu
