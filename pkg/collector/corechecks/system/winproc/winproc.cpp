/*
 * Reports the process count and the processor queue length from two counters. Configure opens
 * both, and Run reads them before sending two gauges under one commit. A counter that cannot be
 * opened fails Configure, but one that cannot be read does not fail Run.
 */
#include "pkg/collector/corechecks/system/winproc/winproc.h"

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/winproc/winproc_impl.h"

namespace kelvane::collector::corechecks::system::winproc {
namespace {

// A failed read counts as 0, which is reported like any other value.
double ValueOrZero(std::optional<pdhutil::PdhSingleInstanceCounterSet>& set) {
  // A counter that was never opened gives 0 as well, so Run can call this without checking first.
  if (!set) return 0;
  auto v = set->GetValue();
  return v ? *v : 0;
}

}  // namespace

util::Error processChk::Configure(const integration::Data& instance, const integration::Data&,
                                  const std::string& source) {
  if (auto err = CommonConfigure(instance, source)) return err;
  auto procs = pdhutil::GetSingleInstanceCounter("System", "Processes");
  if (!procs) return procs.error();
  numprocs_.emplace(std::move(*procs));
  auto queue = pdhutil::GetSingleInstanceCounter("System", "Processor Queue Length");
  // The process counter opened above stays in numprocs_ when this returns an error.
  if (!queue) return queue.error();
  pql_.emplace(std::move(*queue));
  return {};
}

util::Error processChk::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  const double queueLength = ValueOrZero(pql_);
  const double processes = ValueOrZero(numprocs_);
  (*sender)->Gauge("system.proc.queue_length", queueLength, "", {});
  (*sender)->Gauge("system.proc.count", processes, "", {});
  (*sender)->Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<processChk>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::winproc
