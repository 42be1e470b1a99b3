/*
 * Sends the time since system start as one gauge, in whole seconds. The tick source is a stored
 * function that tests can replace.
 */
#include "pkg/collector/corechecks/system/uptime/uptime.h"

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/uptime/uptime_impl.h"
#include "platform/hostfacts/hostfacts.h"

namespace kelvane::collector::corechecks::system::uptime {

Check::Check() : CheckBase(kCheckName), tickCount_([] { return platform::hostfacts::GetTickCount64(); }) {}

util::Error Check::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  // Integer division drops the remainder: 1234567 ms becomes 1234, and 999 ms becomes 0.
  const uint64_t seconds = tickCount_() / 1000;
  (*sender)->Gauge("system.uptime", static_cast<double>(seconds), "", {});
  (*sender)->Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<Check>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::uptime
