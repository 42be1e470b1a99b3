/*
 * Gathers memory figures from two sources and sends them as gauges under one commit. Configure
 * picks the statistics source and opens four counters; Run then sends the counters' values, takes
 * one statistics reading and hands its three parts to the Report methods. Each part can fail
 * separately, and the results of the virtual and swap parts decide whether the run as a whole
 * succeeds.
 */
#include "pkg/collector/corechecks/system/memory/memory.h"

#include <algorithm>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/memory/memory_impl.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"

namespace kelvane::collector::corechecks::system::memory {
namespace {

constexpr double kMiB = 1048576;

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// The free share from a used percentage. The commit charge (the page
// file's figures) passes its limit when Linux overcommits memory: nothing
// is free then, never a negative share.
double FreeShare(double usedPercent) { return std::clamp((100 - usedPercent) / 100, 0.0, 1.0); }

}  // namespace

Check::Check() : CheckBase(kCheckName) {}

util::Error Check::Configure(const integration::Data& instance, const integration::Data&, const std::string& source) {
  if (auto err = CommonConfigure(instance, source)) return err;
  // The host's tree is worked out once, not at every run.
  if (!stats_) stats_ = [roots = config::ContainerRoots(config::Global())] { return winutil::AllMemory(roots); };
  struct Opening {
    const char* counter;
    std::optional<pdhutil::PdhSingleInstanceCounterSet>* field;
  };
  const Opening openings[] = {
      {"Cache Bytes", &cacheBytes_},
      {"Committed Bytes", &committedBytes_},
      {"Pool Paged Bytes", &pagedBytes_},
      {"Pool Nonpaged Bytes", &nonpagedBytes_},
  };
  // Stops at the first counter that cannot be opened. Those opened before it stay in their fields,
  // and the later fields are left as they were.
  for (const auto& o : openings) {
    auto set = pdhutil::GetSingleInstanceCounter("Memory", o.counter);
    if (!set) return set.error();
    o.field->emplace(std::move(*set));
  }
  return {};
}

bool Check::ReportVirtual(aggregator::Sender& s, const std::expected<winutil::VirtualMemoryStat, util::Error>& v) {
  if (!v) {
    log::Errorf("memory.Check: could not retrieve virtual memory stats: %s", v.error());
    return false;
  }
  s.Gauge("system.mem.total", MiB(v->Total), "", {});
  s.Gauge("system.mem.free", MiB(v->Available), "", {});
  s.Gauge("system.mem.usable", MiB(v->Available), "", {});
  // Relies on Available not exceeding Total: 8192 MiB with 2048 available gives 6144 used.
  s.Gauge("system.mem.used", MiB(v->Total - v->Available), "", {});
  // A fraction despite the "pct" in its name: 75 percent used is sent as 0.25.
  s.Gauge("system.mem.pct_usable", (100 - v->UsedPercent) / 100, "", {});
  return true;
}

bool Check::ReportSwap(aggregator::Sender& s, const std::expected<winutil::SwapMemoryStat, util::Error>& v) {
  if (!v) {
    log::Errorf("memory.Check: could not retrieve swap memory stats: %s", v.error());
    return false;
  }
  s.Gauge("system.swap.total", MiB(v->Total), "", {});
  s.Gauge("system.swap.free", MiB(v->Free), "", {});
  s.Gauge("system.swap.used", MiB(v->Used), "", {});
  s.Gauge("system.swap.pct_free", FreeShare(v->UsedPercent), "", {});
  return true;
}

// Returns nothing, unlike the other two, because a missing page file reading is only logged and
// has no say in the run's result.
void Check::ReportPagefile(aggregator::Sender& s, const std::expected<winutil::PagefileStat, util::Error>& v) {
  if (!v) {
    log::Errorf("memory.Check: could not retrieve pagefile memory stats: %s", v.error());
    return;
  }
  s.Gauge("system.mem.pagefile.pct_free", FreeShare(v->UsedPercent), "", {});
  s.Gauge("system.mem.pagefile.total", MiB(v->Total), "", {});
  s.Gauge("system.mem.pagefile.free", MiB(v->Available), "", {});
  s.Gauge("system.mem.pagefile.used", MiB(v->Used), "", {});
}

util::Error Check::Run() {
  // Configure sets stats_ before it opens the counters, so this test alone does not prove that
  // they are open; the loop below checks each one.
  if (!stats_) return util::Error("the memory check runs before it is configured");
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  auto& s = **sender;
  struct Reading {
    const char* metric;
    std::optional<pdhutil::PdhSingleInstanceCounterSet>* counter;
  };
  const Reading readings[] = {
      {"system.mem.cached", &cacheBytes_},
      {"system.mem.committed", &committedBytes_},
      {"system.mem.paged", &pagedBytes_},
      {"system.mem.nonpaged", &nonpagedBytes_},
  };
  for (const auto& r : readings) {
    if (!r.counter->has_value()) continue;
    auto v = (*r.counter)->GetValue();
    // A counter that cannot be read costs its own gauge only; the loop goes on to the next.
    if (!v) {
      log::Warnf("Could not retrieve value for %s %v", r.metric, v.error());
      continue;
    }
    s.Gauge(r.metric, *v / kMiB, "", {});
  }
  const winutil::MemoryStats stats = stats_();
  const bool virtualOk = ReportVirtual(s, stats.Virtual);
  const bool swapOk = ReportSwap(s, stats.Swap);
  ReportPagefile(s, stats.Pagefile);
  // Either of the two is enough for success. When both fail, the counter and page file gauges may
  // already have been handed to the sender, but the run returns without committing them.
  if (!virtualOk && !swapOk) return util::Error("failed to gather any memory information");
  s.Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<Check>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::memory
