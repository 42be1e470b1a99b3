/*
 * Registers the built-in host checks by calling each package's own Register in turn. The list is
 * written out by hand, so a new host check needs both its include and its call here.
 */
#include "pkg/collector/corechecks/hostchecks/hostchecks.h"

#include "pkg/collector/corechecks/net/ntp.h"
#include "pkg/collector/corechecks/system/cpu/cpu.h"
#include "pkg/collector/corechecks/system/disk/disk.h"
#include "pkg/collector/corechecks/system/filehandles/filehandles.h"
#include "pkg/collector/corechecks/system/memory/memory.h"
#include "pkg/collector/corechecks/system/uptime/uptime.h"
#include "pkg/collector/corechecks/system/winproc/winproc.h"

namespace kelvane::collector::corechecks::hostchecks {

void RegisterHostChecks() {
  system::cpu::Register();
  system::disk::Register();
  system::filehandles::Register();
  system::memory::Register();
  system::uptime::Register();
  system::winproc::Register();
  net::Register();
}

}  // namespace kelvane::collector::corechecks::hostchecks
