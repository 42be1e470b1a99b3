// The "memory" check's implementation, for the package and its tests.
//
//   memory::Check c;
//   c.SetStatsForTest([] { return winutil::MemoryStats{virtualStat, swapStat, pagefileStat}; });
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/memory/memory.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"
#include "pkg/util/winutil/sysinfo.h"

namespace kelvane::collector::corechecks::system::memory {

// Where a run reads the memory statistics: all three from one reading.
using StatsSource = std::function<winutil::MemoryStats()>;

class Check final : public CheckBase {
 public:
  Check();

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  void SetStatsForTest(StatsSource s) { stats_ = std::move(s); }

 private:
  static bool ReportVirtual(aggregator::Sender& s, const std::expected<winutil::VirtualMemoryStat, util::Error>& v);
  static bool ReportSwap(aggregator::Sender& s, const std::expected<winutil::SwapMemoryStat, util::Error>& v);
  static void ReportPagefile(aggregator::Sender& s, const std::expected<winutil::PagefileStat, util::Error>& v);

  StatsSource stats_;  // set by Configure, unless a test set it
  std::optional<pdhutil::PdhSingleInstanceCounterSet> cacheBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> committedBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> pagedBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> nonpagedBytes_;
};

}  // namespace kelvane::collector::corechecks::system::memory
